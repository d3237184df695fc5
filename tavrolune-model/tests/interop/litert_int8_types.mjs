// A module loading hook for the tests that run models under LiteRT.js: its wrapper maps tensor
// element types to typed arrays through a fixed table that lacks int8, so the table is given an
// int8 entry as the wrapper's module is loaded. The package on disk is left as it is.
const kTable = "var DATATYPES = Object.freeze([";
const kInt8 = '{dtype:"int8",typedArrayConstructor:Int8Array,elementType:ElementType.INT8},';

export async function load(url, context, nextLoad) {
  const result = await nextLoad(url, context);
  if (!url.endsWith("/@litertjs/core/dist/index.js")) return result;
  const source = result.source.toString();
  if (!source.includes(kTable)) throw new Error(`${url}: the element type table was not found`);
  return { ...result, source: source.replace(kTable, kTable + kInt8) };
}
