// The loopback attacker of bench/slow_clients.sh: holds idle TCP connections, slow-loris
// request heads and HTTP/2 connections full of body-less gRPC streams open against one
// port, and, from 127.0.0.2, HTTP/2 connections of body-less POST streams and HTTP/1.1
// body-less POSTs (each with an Authorization value of its own, as invented credentials
// are), reopening what the server ends until SIGUSR1, then only holding what is left.
//
//   node bench/slow_attacker.js PORT IDLE LORIS H2CONNS STREAMS [POSTCONNS POSTSTREAMS H1POSTS]
//
// Prints "ready" once everything was opened once. Loopback only; exits on SIGTERM.
'use strict';
const net = require('net');
const http2 = require('http2');

const [port, idle, loris, h2conns, streams, postConns = 0, postStreams = 0, h1Posts = 0] =
    process.argv.slice(2).map(Number);
const host = '127.0.0.1';
// The body-less POSTs come from an address of their own, as another client's would.
const postFrom = '127.0.0.2';
let reopen = true;
let pending = idle + loris + h2conns + postConns + h1Posts;
let invented = 0;
const timers = new Set();

function later(fn, ms) {
  const t = setTimeout(() => { timers.delete(t); if (reopen) fn(); }, ms);
  timers.add(t);
}

function opened() {
  if (--pending === 0) console.log('ready');
}

function idleConnection(first) {
  const s = net.connect(port, host, () => { if (first) opened(); });
  s.on('error', () => {});
  s.on('close', () => later(() => idleConnection(false), 100));
}

function slowLoris(first) {
  const s = net.connect(port, host, () => {
    s.write('GET /hello HTTP/1.1\r\nHost: x\r\n');
    if (first) opened();
    const tick = setInterval(() => s.write('X-Slow: y\r\n'), 1000);
    s.on('close', () => clearInterval(tick));
  });
  s.on('error', () => {});
  s.on('close', () => later(() => slowLoris(false), 100));
}

function h2Connection(first) {
  const session = http2.connect(`http://${host}:${port}`);
  session.on('error', () => {});
  const open = () => {
    if (session.closed || session.destroyed) return;
    const req = session.request(
        {':method': 'POST', ':path': '/vornal.user.v1.User/Noop',
         'content-type': 'application/grpc', 'te': 'trailers'},
        {endStream: false});
    req.on('error', () => {});
    req.on('response', () => {});
    req.resume();
    // A refused or ended stream is opened again, a little later.
    req.on('close', () => later(open, 1000));
  };
  session.on('connect', () => {
    for (let i = 0; i < streams; ++i) open();
    if (first) opened();
  });
  session.on('close', () => later(() => h2Connection(false), 100));
}

function h2PostConnection(first) {
  const session = http2.connect(`http://${host}:${port}`, {localAddress: postFrom});
  session.on('error', () => {});
  const open = () => {
    if (session.closed || session.destroyed) return;
    const req = session.request(
        {':method': 'POST', ':path': '/hello', 'content-type': 'application/json',
         'authorization': `Bearer x${++invented}`},
        {endStream: false});
    req.on('error', () => {});
    req.on('response', () => {});
    req.resume();
    req.on('close', () => later(open, 100));
  };
  session.on('connect', () => {
    for (let i = 0; i < postStreams; ++i) open();
    if (first) opened();
  });
  session.on('close', () => later(() => h2PostConnection(false), 100));
}

function h1Post(first) {
  const s = net.connect({port, host, localAddress: postFrom}, () => {
    s.write('POST /hello HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
            `Authorization: Bearer x${++invented}\r\nContent-Length: 100\r\n\r\n`);
    if (first) opened();
  });
  s.on('data', () => {});
  s.on('error', () => {});
  s.on('close', () => later(() => h1Post(false), 100));
}

for (let i = 0; i < idle; ++i) idleConnection(true);
for (let i = 0; i < postConns; ++i) h2PostConnection(true);
for (let i = 0; i < h1Posts; ++i) h1Post(true);
for (let i = 0; i < loris; ++i) slowLoris(true);
for (let i = 0; i < h2conns; ++i) h2Connection(true);

process.on('SIGUSR1', () => {
  reopen = false;
  for (const t of timers) clearTimeout(t);
  timers.clear();
});
process.on('SIGTERM', () => process.exit(0));
