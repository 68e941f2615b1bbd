// Busy loops for the benchmarks' runs under load: one per two cores of a
// set (at least one), pinned to those cores with taskset when `cpus` (a
// taskset list) is given.
'use strict';
const { spawn } = require('child_process');

function startLoad(cpus, cores) {
  const loops = [];
  for (let i = 0; i < Math.max(1, Math.floor(cores / 2)); i++) {
    const loop = ['sh', '-c', 'while :; do :; done'];
    loops.push(cpus ? spawn('taskset', ['-c', cpus, ...loop], { stdio: 'ignore' }) : spawn(loop[0], loop.slice(1), { stdio: 'ignore' }));
  }
  return loops;
}

function stopLoad(loops) {
  for (const loop of loops) loop.kill('SIGKILL');
}

module.exports = { startLoad, stopLoad };
