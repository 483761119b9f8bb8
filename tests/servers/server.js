// A Node HTTP server on the socket vek-exec names in its first argument; on
// SIGTERM or SIGINT it stops accepting, finishes what it has, and exits 0.
'use strict';
const http = require('http');

const fd = Number(process.argv[2]);
const server = http.createServer((req, res) => {
  res.setHeader('Content-Type', 'text/plain');
  res.end('node ' + process.pid + '\n');
});
server.listen({ fd });

function stop() {
  server.close(() => process.exit(0));
  server.closeIdleConnections();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
