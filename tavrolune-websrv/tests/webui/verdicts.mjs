// What the settings page decides about values: reads {service: {VARIABLE: [value, ...]}} as
// JSON from the file named first, and prints {"table": {service: {program, variables}},
// "verdicts": {service: {VARIABLE: [true when the page would save the value, ...]}}}.
import { readFileSync } from 'node:fs';
import { check, services } from '../../webui/js/rules.js';

const probes = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const table = {};
for (const [service, { program, variables }] of Object.entries(services))
  table[service] = { program, variables: Object.keys(variables) };
const verdicts = {};
for (const [service, variables] of Object.entries(probes)) {
  verdicts[service] = {};
  for (const [variable, values] of Object.entries(variables))
    verdicts[service][variable] = values.map((value) => check(service, variable, value) === null);
}
console.log(JSON.stringify({ table, verdicts }));
