'use strict';
// Handshake and server-level commands. The hello answer describes a standalone writable
// primary of MongoDB 6.0 (wire version 17) without sessions: no logicalSessionTimeoutMinutes,
// so drivers neither attach session ids nor retry writes.

const { Double } = require('bson');
const { checkFields } = require('./args');

// hello takes any fields (clients add their own, as MongoDB's parser allows); none of them
// changes the answer here.
function hello(ctx, db, body, conn, name) {
  const reply = new Map();
  reply.set('helloOk', true);
  reply.set(name === 'hello' ? 'isWritablePrimary' : 'ismaster', true);
  reply.set('maxBsonObjectSize', 16 * 1024 * 1024);
  reply.set('maxMessageSizeBytes', 48000000);
  reply.set('maxWriteBatchSize', 100000);
  reply.set('localTime', new Date());
  reply.set('connectionId', conn.id);
  reply.set('minWireVersion', 0);
  reply.set('maxWireVersion', 17);
  reply.set('readOnly', false);
  return reply;
}

function buildInfo(ctx, db, body) {
  checkFields('buildInfo', body, []);
  return new Map([
    ['version', '6.0.0'],
    ['gitVersion', 'vornal-mongo-dev-server'],
    ['versionArray', [6, 0, 0, 0]],
    ['bits', 64],
    ['debug', false],
    ['maxBsonObjectSize', 16 * 1024 * 1024],
    ['storageEngines', ['memory']],
  ]);
}

module.exports = {
  commands: {
  hello: { run: (ctx, db, body, conn) => hello(ctx, db, body, conn, 'hello'), legacy: true },
  isMaster: { run: (ctx, db, body, conn) => hello(ctx, db, body, conn, 'isMaster'), legacy: true },
  ismaster: { run: (ctx, db, body, conn) => hello(ctx, db, body, conn, 'ismaster'), legacy: true },
  ping: { run: (ctx, db, body) => { checkFields('ping', body, []); return new Map(); } },
  buildInfo: { run: buildInfo },
  buildinfo: { run: buildInfo },
  // Drivers end their implicit sessions on close; there are none here.
  endSessions: { run: () => new Map() },
  devFailNext: {
    run: (ctx, db, body) => {
      if (db !== 'admin') {
        const { MongoError, codes } = require('../errors');
        throw new MongoError(codes.Unauthorized, 'devFailNext may only be run against the admin database.');
      }
      checkFields('devFailNext', body, []);
      ctx.faults.configure(body.get('devFailNext'));
      return new Map([['ok', new Double(1)]]);
    },
    noFault: true,
  },
  // What this process's reads have examined so far, for tests of what a query costs: the
  // documents handed to a filter and the index entries walked (explain's names); with `ns`
  // ("db.collection"), the reads of that collection alone (none when it does not exist).
  devCounters: {
    run: (ctx, db, body) => {
      const { MongoError, codes } = require('../errors');
      if (db !== 'admin') {
        throw new MongoError(codes.Unauthorized, 'devCounters may only be run against the admin database.');
      }
      checkFields('devCounters', body, ['ns']);
      let { counters } = require('../store');
      if (body.has('ns')) {
        const ns = body.get('ns');
        const dot = typeof ns === 'string' ? ns.indexOf('.') : -1;
        if (dot <= 0) throw new MongoError(codes.BadValue, "devCounters' ns must be a text 'db.collection'");
        const c = ctx.catalog.get(ns.slice(0, dot), ns.slice(dot + 1));
        counters = c ? c.counters : { docsExamined: 0, keysExamined: 0 };
      }
      return new Map([['docsExamined', counters.docsExamined], ['keysExamined', counters.keysExamined]]);
    },
    noFault: true,
  },
  },
};
