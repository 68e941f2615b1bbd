// Prints 1 when libdeflate's header and static library are installed (the
// add-on then links it in for a faster PNG export), else 0. Used by binding.gyp.
'use strict';
const fs = require('fs');
if (process.platform !== 'linux') {
  process.stdout.write('0');
} else {
  const headers = ['/usr/include/libdeflate.h', '/usr/local/include/libdeflate.h'];
  const libDirs = ['/usr/lib', '/usr/local/lib', '/usr/lib64', `/usr/lib/${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}-linux-gnu`];
  const found = headers.some((h) => fs.existsSync(h)) && libDirs.some((d) => fs.existsSync(`${d}/libdeflate.a`));
  process.stdout.write(found ? '1' : '0');
}
