#!/usr/bin/env node
'use strict';
// MongoDB wire-compatible development server, in memory.
//
//   node server.js --port N [--host 127.0.0.1 [--allow-remote]] [--data FILE]
//
// Prints "listening on HOST:PORT" once it accepts connections (with --port 0, PORT is the one
// the system chose). With --data, the file is loaded at start and written on SIGTERM/SIGINT.
// The server has no authentication, so it listens on a loopback address unless --allow-remote
// says that another --host is meant.

const net = require('net');
const kUsage = 'usage: server.js --port N [--host 127.0.0.1 [--allow-remote]] [--data FILE]';
const fs = require('fs');
const { Catalog } = require('./store');
const { Cursors } = require('./cursors');
const { Faults } = require('./faults');
const { serveConnection } = require('./wire');
const { makeDispatcher } = require('./commands');

// 127.0.0.0/8, ::1 (also IPv4-mapped) and the name localhost.
function isLoopback(host) {
  if (host === 'localhost') return true;
  const v4 = host.startsWith('::ffff:') ? host.slice(7) : host;
  if (net.isIPv4(v4)) return v4.startsWith('127.');
  if (net.isIPv6(host)) {
    const groups = host.split(':').filter((g) => g !== '');
    return groups.length > 0 && groups.slice(0, -1).every((g) => /^0+$/.test(g)) && /^0*1$/.test(groups[groups.length - 1]);
  }
  return false;
}

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: undefined, data: undefined, allowRemote: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = value();
    else if (a === '--host') opts.host = value();
    else if (a === '--data') opts.data = value();
    else if (a === '--allow-remote') opts.allowRemote = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (opts.port === undefined || !/^\d+$/.test(opts.port) || Number(opts.port) > 65535) {
    throw new Error('--port N is required (0 picks a free port)');
  }
  opts.port = Number(opts.port);
  if (!opts.allowRemote && !isLoopback(opts.host)) {
    throw new Error(`--host ${opts.host} is not a loopback address; anyone who reaches it reads and writes every database (add --allow-remote if that is meant)`);
  }
  return opts;
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`mongo-dev-server: ${e.message}\n${kUsage}\n`);
    process.exit(2);
  }
  const log = (msg) => process.stderr.write(`mongo-dev-server: ${msg}\n`);
  const catalog = new Catalog();
  if (opts.data && fs.existsSync(opts.data)) {
    // A file that cannot be read stops the start: starting empty would lose its data at the
    // next save.
    try {
      catalog.load(opts.data);
    } catch (e) {
      log(`cannot load ${opts.data}: ${e.message}`);
      process.exit(1);
    }
  }
  const ctx = { catalog, cursors: new Cursors(), faults: new Faults() };
  const dispatch = makeDispatcher(ctx, log);
  let nextConnection = 1;
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    const conn = { id: nextConnection++ };
    serveConnection(socket, (db, body, { legacy }) => dispatch(db, body, { ...conn, legacy }), log);
  });
  server.on('error', (e) => {
    log(`cannot listen on ${opts.host}:${opts.port}: ${e.message}`);
    process.exit(1);
  });
  server.listen(opts.port, opts.host, () => {
    const { address, port } = server.address();
    process.stdout.write(`listening on ${address}:${port}\n`);
  });
  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    let status = 0;
    if (opts.data) {
      try {
        catalog.save(opts.data);
      } catch (e) {
        log(`cannot save ${opts.data}: ${e.message}`);
        status = 1;
      }
    }
    log(`stopped by ${signal}`);
    process.exit(status);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

main();
