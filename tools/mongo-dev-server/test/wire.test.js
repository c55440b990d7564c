'use strict';
// Wire protocol and handshake: OP_QUERY isMaster answered with OP_REPLY, OP_MSG with document
// sequences, the hello answer, and refusals of commands the server does not have.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { BSON } = require('bson');
const { startServer, setup } = require('../test-support/helpers');

function frame(opCode, requestId, payload) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(16 + payload.length, 0);
  h.writeInt32LE(requestId, 4);
  h.writeInt32LE(0, 8);
  h.writeInt32LE(opCode, 12);
  return Buffer.concat([h, payload]);
}

function cstring(s) {
  return Buffer.concat([Buffer.from(s, 'utf8'), Buffer.from([0])]);
}

// Sends one message and resolves with the whole reply message.
function roundTrip(port, message) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(message));
    let buf = Buffer.alloc(0);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 4 && buf.length >= buf.readInt32LE(0)) {
        sock.end();
        resolve(buf.subarray(0, buf.readInt32LE(0)));
      }
    });
    sock.on('error', reject);
  });
}

function opMsg(requestId, body, sequences = []) {
  const parts = [Buffer.alloc(4), Buffer.from([0]), BSON.serialize(body)];
  for (const [id, docs] of sequences) {
    const payload = Buffer.concat([cstring(id), ...docs.map((d) => BSON.serialize(d))]);
    const size = Buffer.alloc(4);
    size.writeInt32LE(4 + payload.length);
    parts.push(Buffer.from([1]), size, payload);
  }
  return frame(2013, requestId, Buffer.concat(parts));
}

function replyBody(msg) {
  assert.equal(msg.readInt32LE(12), 2013);
  assert.equal(msg[20], 0);
  return BSON.deserialize(msg.subarray(21));
}

test('wire protocol', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  await t.test('OP_QUERY isMaster on admin.$cmd gets an OP_REPLY handshake', async () => {
    const q = Buffer.concat([Buffer.alloc(4), cstring('admin.$cmd'), Buffer.alloc(4), Buffer.from([0xff, 0xff, 0xff, 0xff]),
      BSON.serialize({ isMaster: 1, helloOk: true, client: { application: { name: 't' } } })]);
    const reply = await roundTrip(server.port, frame(2004, 7, q));
    assert.equal(reply.readInt32LE(8), 7, 'responseTo');
    assert.equal(reply.readInt32LE(12), 1, 'OP_REPLY');
    assert.equal(reply.readInt32LE(32), 1, 'numberReturned');
    const doc = BSON.deserialize(reply.subarray(36));
    assert.equal(doc.ok, 1);
    assert.equal(doc.ismaster, true);
    assert.equal(doc.helloOk, true);
    assert.ok(doc.maxWireVersion >= 8);
    assert.equal(doc.maxBsonObjectSize, 16 * 1024 * 1024);
    assert.equal(doc.maxMessageSizeBytes, 48000000);
    assert.equal(doc.maxWriteBatchSize, 100000);
    assert.equal('logicalSessionTimeoutMinutes' in doc, false);
  });

  await t.test('OP_QUERY carries only the handshake', async () => {
    const q = Buffer.concat([Buffer.alloc(4), cstring('test.$cmd'), Buffer.alloc(8), BSON.serialize({ find: 'c' })]);
    const doc = BSON.deserialize((await roundTrip(server.port, frame(2004, 8, q))).subarray(36));
    assert.equal(doc.ok, 0);
    assert.match(doc.errmsg, /find/);
  });

  await t.test('OP_MSG kind-1 sequences feed documents, updates and deletes', async () => {
    let r = replyBody(await roundTrip(server.port, opMsg(1, { insert: 'seq', $db: 'w' }, [['documents', [{ _id: 1, a: 1 }, { _id: 2, a: 2 }]]])));
    assert.deepEqual([r.ok, r.n], [1, 2]);
    r = replyBody(await roundTrip(server.port, opMsg(2, { update: 'seq', $db: 'w' }, [['updates', [{ q: { _id: 1 }, u: { $set: { a: 5 } } }]]])));
    assert.deepEqual([r.ok, r.n, r.nModified], [1, 1, 1]);
    r = replyBody(await roundTrip(server.port, opMsg(3, { delete: 'seq', $db: 'w' }, [['deletes', [{ q: { _id: 2 }, limit: 1 }]]])));
    assert.deepEqual([r.ok, r.n], [1, 1]);
    r = replyBody(await roundTrip(server.port, opMsg(4, { find: 'seq', filter: {}, $db: 'w' })));
    assert.deepEqual(r.cursor.firstBatch, [{ _id: 1, a: 5 }]);
  });

  await t.test('hello through the driver; ignored envelope fields', async () => {
    const env = await setup();
    try {
      const hello = await env.db('admin').command({ hello: 1 });
      assert.equal(hello.isWritablePrimary, true);
      assert.equal(hello.logicalSessionTimeoutMinutes, undefined);
      assert.equal((await env.db('admin').command({ ping: 1 })).ok, 1);
      assert.match((await env.db('admin').command({ buildInfo: 1 })).version, /^6\.0/);
      assert.equal(hello.maxWireVersion, 17);
      const r = await env.db('x').command({
        find: 'none', filter: {}, maxTimeMS: 100, readConcern: { level: 'local' },
        $readPreference: { mode: 'primary' }, comment: 'why not',
      });
      assert.deepEqual(r.cursor.firstBatch, []);
      assert.equal((await env.db('x').command({ insert: 'c', documents: [{}], writeConcern: { w: 1 } })).n, 1);
    } finally {
      await env.close();
    }
  });
});
