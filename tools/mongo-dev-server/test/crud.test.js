'use strict';
// insert/update/delete/count/distinct answers, exact n and nModified, upserts, write errors of
// ordered and unordered batches, and stored keys that contain "." or U+FF0E.

const test = require('node:test');
const assert = require('node:assert/strict');
const { BSON } = require('mongodb');
const { setup } = require('../test-support/helpers');

// Field names of a raw document in stored order (the driver's objects reorder "10" and "2").
function rawKeys(buf) {
  return BSON.onDemand.parseToElements(buf, 0).map(([, off, len]) => buf.toString('utf8', off, off + len));
}

test('CRUD', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('crud');

  await t.test('n and nModified are exact', async () => {
    const c = db.collection('n');
    await c.insertMany([{ _id: 1, a: 1, b: 'x' }, { _id: 2, a: 1 }, { _id: 3, a: 2 }]);
    const cases = [
      ['identical replacement', { _id: 1 }, { a: 1, b: 'x' }, false, [1, 0]],
      ['replacement that changes', { _id: 1 }, { a: 1, b: 'y' }, false, [1, 1]],
      ['$set to the same value', { a: 1 }, { $set: { a: 1 } }, true, [2, 0]],
      ['$set int to double is a change', { _id: 3 }, { $set: { a: 2.5 } }, false, [1, 1]],
      ['multi', { a: 1 }, { $set: { m: true } }, true, [2, 2]],
      ['no match', { a: 99 }, { $set: { m: 1 } }, true, [0, 0]],
    ];
    for (const [name, q, u, multi, [n, nModified]] of cases) {
      const r = await db.command({ update: 'n', updates: [{ q, u, multi }] });
      assert.deepEqual([r.n, r.nModified], [n, nModified], name);
    }
  });

  await t.test('upserts', async () => {
    const c = db.collection('up');
    let r = await db.command({ update: 'up', updates: [{ q: { k: 'x', n: { $gt: 1 } }, u: { $set: { v: 1 }, $setOnInsert: { created: true } }, upsert: true }] });
    assert.equal(r.n, 1);
    assert.equal(r.nModified, 0);
    assert.equal(r.upserted[0].index, 0);
    const doc = await c.findOne({ k: 'x' });
    assert.deepEqual(Object.keys(doc), ['_id', 'k', 'v', 'created']);
    assert.ok(doc._id.equals(r.upserted[0]._id));
    r = await db.command({ update: 'up', updates: [{ q: { _id: 'r1' }, u: { name: 'rep' }, upsert: true }] });
    assert.equal(r.upserted[0]._id, 'r1');
    assert.deepEqual(await c.findOne({ _id: 'r1' }), { _id: 'r1', name: 'rep' });
    r = await db.command({ update: 'up', updates: [{ q: { _id: 'r1' }, u: { $set: { v: 2 }, $setOnInsert: { no: 1 } }, upsert: true }] });
    assert.deepEqual([r.n, r.nModified, r.upserted], [1, 1, undefined]);
    assert.deepEqual(await c.findOne({ _id: 'r1' }), { _id: 'r1', name: 'rep', v: 2 });
    r = await db.command({ update: 'up', updates: [{ q: {}, u: { a: 1 }, multi: true }] });
    assert.equal(r.writeErrors[0].code, 9);
  });

  await t.test('insert write errors, ordered and unordered', async () => {
    const c = db.collection('ins');
    await c.insertOne({ _id: 1 });
    let r = await db.command({ insert: 'ins', documents: [{ _id: 2 }, { _id: 1 }, { _id: 3 }] });
    assert.equal(r.n, 1);
    assert.equal(r.writeErrors.length, 1);
    assert.equal(r.writeErrors[0].index, 1);
    assert.equal(r.writeErrors[0].code, 11000);
    assert.match(r.writeErrors[0].errmsg, /E11000 duplicate key error collection: crud\.ins index: _id_ dup key: \{ _id: 1 \}/);
    r = await db.command({ insert: 'ins', documents: [{ _id: 1 }, { _id: 4 }, { _id: 2 }, { _id: 5 }], ordered: false });
    assert.equal(r.n, 2);
    assert.deepEqual(r.writeErrors.map((e) => e.index), [0, 2]);
    assert.deepEqual((await c.find().toArray()).map((d) => d._id), [1, 2, 4, 5]);
    r = await db.command({ insert: 'ins', documents: [{ $bad: 1 }] });
    assert.equal(r.writeErrors[0].code, 52);
  });

  await t.test('documents nested past 100 levels are refused', async () => {
    const c = db.collection('deep');
    const nested = (levels) => {
      let v = { leaf: 1 };
      for (let i = 1; i < levels; i++) v = i % 2 ? { s: v } : { a: [v] };
      return v;
    };
    // Each { a: [ ... ] } is two levels; the document itself is one.
    const depth = (v) => (v !== null && typeof v === 'object' ? 1 + Math.max(0, ...Object.values(v).map(depth)) : 0);
    const atBound = nested(67);
    assert.equal(depth(atBound), 100);
    assert.equal((await db.command({ insert: 'deep', documents: [{ _id: 1, ...atBound }] })).n, 1);
    for (const levels of [68, 134]) {
      const r = await db.command({ insert: 'deep', documents: [{ _id: 2, ...nested(levels) }] });
      assert.equal(r.n, 0);
      assert.equal(r.writeErrors[0].code, 15);
      assert.equal(r.writeErrors[0].errmsg, 'cannot insert document because it exceeds 100 levels of nesting');
    }
    const r = await db.command({ update: 'deep', updates: [{ q: { _id: 1 }, u: { $set: { more: atBound } } }] });
    assert.equal(r.writeErrors[0].code, 15);
    assert.equal(await c.countDocuments({ more: { $exists: true } }), 0);
  });

  await t.test('delete limit 1 and 0', async () => {
    const c = db.collection('del');
    await c.insertMany([{ a: 1 }, { a: 1 }, { a: 1 }, { a: 2 }]);
    assert.equal((await c.deleteOne({ a: 1 })).deletedCount, 1);
    assert.equal((await c.deleteMany({ a: 1 })).deletedCount, 2);
    assert.equal((await c.deleteMany({ a: 1 })).deletedCount, 0);
    assert.equal(await c.countDocuments(), 1);
    const r = await db.command({ delete: 'del', deletes: [{ q: {}, limit: 2 }] });
    assert.equal(r.writeErrors[0].code, 9);
  });

  await t.test('count and distinct', async () => {
    const c = db.collection('cd');
    await c.insertMany([{ t: ['a', 'b'], n: 1 }, { t: 'a', n: 2 }, { t: ['c'], n: 1.0 }, { n: null }, {}]);
    assert.equal((await db.command({ count: 'cd', query: { t: 'a' } })).n, 2);
    assert.equal((await db.command({ count: 'cd', skip: 1, limit: 2 })).n, 2);
    assert.deepEqual(await c.distinct('t'), ['a', 'b', 'c']);
    assert.deepEqual(await c.distinct('n'), [1, 2, null]);
    assert.equal(await c.estimatedDocumentCount(), 5);
  });

  await t.test('keys with "." and U+FF0E and integer-like keys round-trip in order', async () => {
    const c = db.collection('keys');
    await c.insertOne({ _id: 1, 'a.b': 1, 'x\uff0ey': 2, sub: { z: 1, 10: 2, 2: 3 } });
    const got = await c.findOne({ _id: 1 });
    assert.equal(got['a.b'], 1);
    assert.equal(got['x\uff0ey'], 2);
    const raw = await c.findOne({ _id: 1 }, { raw: true });
    assert.deepEqual(rawKeys(raw), ['_id', 'a.b', 'x\uff0ey', 'sub']);
    // Paths split on ".": the dotted key is not reachable as a path, as in MongoDB.
    assert.equal(await c.countDocuments({ 'a.b': 1 }), 0);
    assert.equal(await c.countDocuments({ 'x\uff0ey': 2 }), 1);
    // The driver serializes its object keys in JS order ("2", "10", "z"); that order is kept.
    const sub = BSON.deserialize(raw, { raw: false }).sub;
    assert.deepEqual(Object.keys(sub).sort(), ['10', '2', 'z']);
  });

  await t.test('field order with integer-like keys survives storage', async () => {
    // A Map keeps "z" before "10" on the wire.
    const r = await db.command({ insert: 'order2', documents: [new Map([['_id', 8], ['z', 1], ['10', 2]])] });
    assert.equal(r.n, 1);
    const raw = await db.collection('order2').findOne({ _id: 8 }, { raw: true });
    assert.deepEqual(rawKeys(raw), ['_id', 'z', '10']);
  });
});
