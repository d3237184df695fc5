// Runs model files under LiteRT.js, TensorFlow Lite's WebAssembly build from npm, on the CPU path
// of its portable ("compat") build, and writes each output as raw bytes for the caller to compare.
//
// usage: node run_litert.mjs <npm folder> <folder with models.json>
// models.json lists { "name", "file", "inputs": [raw input files] }. For model m and input k the
// outputs are written to "<m>.<k>.out<j>"; results.json lists per model the runtime's error lines
// (it reports a model it cannot prepare only through its log and then runs on regardless), the
// outputs' names and element types, whether the optimised path took every node of the model, and
// whether loading or running threw.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { createRequire, register } from "node:module";

const [npmDir, dir] = process.argv.slice(2);
const core = path.join(npmDir, "node_modules", "@litertjs", "core");
register(new URL("./litert_int8_types.mjs", import.meta.url));

// The wrapper loads its WebAssembly glue as a worker script would; the glue reads its .wasm
// beside itself through Node's file system.
globalThis.self = globalThis;
globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = path.join(core, "wasm");
globalThis.importScripts = (file) => vm.runInThisContext(fs.readFileSync(file, "utf8"), { filename: file });
const log = [];
globalThis.Module = { print: (line) => log.push(String(line)), printErr: (line) => log.push(String(line)) };

const litert = await import(path.join(core, "dist", "index.js"));
await litert.loadLiteRt(path.join(core, "wasm", "litert_wasm_compat_internal.js"));
const arrays = { float32: Float32Array, int32: Int32Array, uint8: Uint8Array, int8: Int8Array };

const results = [];
for (const m of JSON.parse(fs.readFileSync(path.join(dir, "models.json"), "utf8"))) {
  const first = log.length;
  const result = { name: m.name, errors: [], outputs: [], optimised: null, thrown: null };
  try {
    const bytes = new Uint8Array(fs.readFileSync(path.join(dir, m.file)));
    const model = await litert.loadAndCompile(bytes, { accelerator: "wasm" });
    result.optimised = model.isFullyAccelerated;
    const input = model.getInputDetails()[0];
    result.outputs = model.getOutputDetails().map((o) => ({ name: o.name, dtype: o.dtype }));
    for (const [k, file] of m.inputs.entries()) {
      const raw = fs.readFileSync(path.join(dir, file));
      const Typed = arrays[input.dtype];
      const values = new Typed(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
      const tensor = new litert.Tensor(values, [...input.shape]);
      const outputs = await model.run([tensor]);
      tensor.delete();
      for (const [j, out] of outputs.entries()) {
        const typed = out.toTypedArray();
        fs.writeFileSync(path.join(dir, `${m.name}.${k}.out${j}`), new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength));
        out.delete();
      }
    }
    model.delete();
  } catch (e) {
    result.thrown = String(e && e.message ? e.message : e);
  }
  result.errors = log.slice(first).filter((line) => line.startsWith("ERROR"));
  results.push(result);
}
fs.writeFileSync(path.join(dir, "results.json"), JSON.stringify(results, null, 1));
console.log(`${results.length} models run`);
