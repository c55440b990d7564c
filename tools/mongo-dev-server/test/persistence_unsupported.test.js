'use strict';
// --data FILE: saved on SIGTERM/SIGINT with exact types, field order and indexes, loaded at
// start; an unreadable file stops the start. And refusals that name what is unsupported.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  MongoClient, BSON, Int32, Long, Double, Decimal128, Binary, Timestamp,
} = require('mongodb');
const { startServer, setup, commandError } = require('../test-support/helpers');

async function withClient(server, fn) {
  const client = new MongoClient(server.url, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  try {
    return await fn(client.db('keep'));
  } finally {
    await client.close();
  }
}

const typed = new Map([
  ['_id', 'doc'],
  ['i', new Int32(1)],
  ['l', Long.fromString('9007199254740993')],
  ['d', new Double(2)],
  ['dec', Decimal128.fromString('1.10')],
  ['bin', new Binary(Buffer.from([0, 255]), 0)],
  ['ts', new Timestamp({ t: 5, i: 6 })],
  ['date', new Date(123)],
  ['z', 1],
  ['10', 2],
  ['a.b', 3],
  ['x\uff0ey', 4],
]);

test('persistence', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mongo-dev-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'data.bson');

  await t.test('saved on SIGTERM, loaded at start, saved again on SIGINT', async () => {
    let server = await startServer(['--data', file]);
    await withClient(server, async (db) => {
      await db.collection('c').insertOne(typed);
      await db.collection('c').createIndex({ u: 1 }, { unique: true, partialFilterExpression: { u: { $exists: true } } });
      await db.collection('c').insertOne({ _id: 2, u: 'x' });
    });
    assert.equal(await server.stop('SIGTERM'), 0);
    const before = fs.readFileSync(file);

    server = await startServer(['--data', file]);
    await withClient(server, async (db) => {
      const raw = await db.collection('c').findOne({ _id: 'doc' }, { raw: true });
      assert.ok(Buffer.from(raw).equals(Buffer.from(BSON.serialize(typed))), 'types and field order survive');
      await assert.rejects(db.collection('c').insertOne({ u: 'x' }), (e) => e.code === 11000);
      await db.collection('c').insertOne({ _id: 3 });
    });
    assert.equal(await server.stop('SIGINT'), 0);
    assert.notDeepEqual(fs.readFileSync(file), before);

    server = await startServer(['--data', file]);
    await withClient(server, async (db) => assert.equal(await db.collection('c').countDocuments(), 3));
    await server.stop();
  });

  await t.test('the data file is readable by its owner only, whatever the umask', async () => {
    const owned = path.join(dir, 'owned.bson');
    // A file of the same name left with a wider mode does not keep it either.
    fs.writeFileSync(owned, '', { mode: 0o644 });
    fs.chmodSync(owned, 0o644);
    const previous = process.umask(0);
    let server;
    try {
      server = await startServer(['--data', `${owned}.new`]);
    } finally {
      process.umask(previous);
    }
    await withClient(server, async (db) => db.collection('c').insertOne({ _id: 1, hash: '$2a$10$secret' }));
    assert.equal(await server.stop('SIGTERM'), 0);
    assert.equal(fs.statSync(`${owned}.new`).mode & 0o777, 0o600);
    fs.renameSync(`${owned}.new`, owned);
    fs.chmodSync(owned, 0o644);
    server = await startServer(['--data', owned]);
    assert.equal(await server.stop('SIGINT'), 0);
    assert.equal(fs.statSync(owned).mode & 0o777, 0o600);
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.includes('.tmp-')), []);
  });

  await t.test('an unreadable data file stops the start', () => {
    const bad = path.join(dir, 'bad.bson');
    fs.writeFileSync(bad, 'not bson at all');
    const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'server.js'), '--port', '0', '--data', bad], { timeout: 10000 });
    assert.equal(r.status, 1);
    assert.match(String(r.stderr), /cannot load/);
    assert.equal(String(fs.readFileSync(bad)), 'not bson at all');
  });
});

test('a host that is not loopback needs --allow-remote', async (t) => {
  const serverJs = path.join(__dirname, '..', 'server.js');
  const refused = [['0.0.0.0'], ['::'], ['10.1.2.3'], ['db.example.org'], ['::ffff:10.0.0.1']];
  for (const [host] of refused) {
    await t.test(`${host} is refused`, () => {
      const r = spawnSync(process.execPath, [serverJs, '--port', '0', '--host', host], { timeout: 10000 });
      assert.equal(r.status, 2);
      assert.match(String(r.stderr), /not a loopback address.*--allow-remote/);
      assert.equal(String(r.stdout), '');
    });
  }
  // Answers the address the server printed once listening, and stops it.
  const listensOn = (args) => new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, [serverJs, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (.*):\d+\n/.exec(out);
      if (m) {
        proc.once('exit', () => resolve(m[1]));
        proc.kill('SIGTERM');
      }
    });
    proc.once('exit', (code) => { if (!/^listening/.test(out)) reject(new Error(`exited with ${code}: ${err}`)); });
  });
  const served = [['127.0.0.1', '127.0.0.1'], ['::1', '::1'], ['localhost', /^(127\.0\.0\.1|::1)$/],
    ['0.0.0.0 --allow-remote', '0.0.0.0']];
  for (const [args, address] of served) {
    await t.test(`${args} is served`, async () => {
      const got = await listensOn(args.split(' ').flatMap((a, i) => (i === 0 ? ['--host', a] : [a])));
      if (address instanceof RegExp) assert.match(got, address);
      else assert.equal(got, address);
    });
  }
});

test('unsupported commands, options and operators are refused by name', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('u');
  await db.collection('c').insertOne({ a: 1 });
  const cases = [
    ['a command', { mapReduce: 'c', map: 'x', reduce: 'y' }, 59, /no such command: 'mapReduce'/],
    ['a find option', { find: 'c', collation: { locale: 'fr' } }, 238, /'collation'/],
    ['an unknown find field', { find: 'c', bogus: 1 }, 40415, /find\.bogus/],
    ['a query operator', { find: 'c', filter: { $where: 'true' } }, 238, /\$where/],
    ['$regex', { find: 'c', filter: { a: { $regex: '^x' } } }, 238, /\$regex/],
    ['an update operator', { findAndModify: 'c', query: {}, update: { $max: { a: 2 } } }, 238, /\$max/],
    ['an aggregation stage', { aggregate: 'c', pipeline: [{ $graphLookup: {} }], cursor: {} }, 238, /\$graphLookup/],
    ['an index type', { createIndexes: 'c', indexes: [{ key: { a: 'text' }, name: 'a_text' }] }, 238, /'text'/],
    ['an index option', { createIndexes: 'c', indexes: [{ key: { a: 1 }, name: 'a_1', expireAfterSeconds: 5 }] }, 238, /expireAfterSeconds/],
    ['transactions', { insert: 'c', documents: [{}], txnNumber: Long.fromNumber(1) }, 238, /txnNumber/],
  ];
  for (const [name, cmd, code, text] of cases) {
    await t.test(name, async () => {
      const e = await commandError(db, cmd);
      assert.equal(e.code, code);
      assert.match(e.message, text);
    });
  }
});
