// node --liftoff --no-wasm-tier-up wasm_liftoff.cjs FILE RUNS: instantiates
// FILE and calls its `run` export RUNS times; prints the result, then the
// least CPU time of one call in milliseconds (the call alone: compiling and
// instantiating are outside it).
const fs = require("fs");
const [file, runs] = process.argv.slice(2);
const compiled = new WebAssembly.Module(fs.readFileSync(file));
let best = Infinity;
let result;
for (let i = 0; i < Number(runs || 3); ++i) {
  const instance = new WebAssembly.Instance(compiled, {});
  const start = process.cpuUsage();
  result = instance.exports.run();
  const used = process.cpuUsage(start);
  best = Math.min(best, (used.user + used.system) / 1000);
}
console.log(result);
console.log(Math.round(best));
