'use strict';
// Indexes: unique across documents (multikey, binary, compound, missing-as-null), partial
// filters, E11000 answers, listIndexes, createIndexes conflicts and dropIndexes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Binary, Double } = require('mongodb');
const { setup, commandError } = require('../test-support/helpers');

// `rest` is "<collection> index: <name> dup key: { ... }".
const dup = (rest) => (e) => e.code === 11000 && e.message === `E11000 duplicate key error collection: idx.${rest}`;

test('indexes', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('idx');

  // [name, index key, options, documents inserted in order, the index of the document that
  // must fail (or -1), expected message suffix]
  const uniqueCases = [
    ['multikey: no element shared by two documents', { tags: 1 }, {},
      [{ tags: ['a', 'b'] }, { tags: ['c', 'c'] }, { tags: ['b', 'd'] }], 2, 'c1 index: tags_1 dup key: { tags: "b" }'],
    ['array element against a scalar', { tags: 1 }, {}, [{ tags: ['a'] }, { tags: 'a' }], 1, 'c2 index: tags_1 dup key: { tags: "a" }'],
    ['binary values', { b: 1 }, {},
      [{ b: new Binary(Buffer.from([1, 2]), 0) }, { b: new Binary(Buffer.from([1, 2]), 4) }, { b: new Binary(Buffer.from([1, 2]), 0) }],
      2, 'c3 index: b_1 dup key: { b: BinData(0, 0102) }'],
    ['missing counts as null', { email: 1 }, {}, [{ email: 'a' }, {}, { email: null }], 2, 'c4 index: email_1 dup key: { email: null }'],
    ['two missing', { email: 1 }, {}, [{}, {}], 1, 'c5 index: email_1 dup key: { email: null }'],
    ['numbers equal across types', { n: 1 }, {}, [{ n: 1 }, { n: new Double(1) }], 1, 'c6 index: n_1 dup key: { n: 1 }'],
    ['compound', { a: 1, b: -1 }, {}, [{ a: 1, b: 1 }, { a: 1, b: 2 }, { a: 1, b: 1 }], 2, 'c7 index: a_1_b_-1 dup key: { a: 1, b: 1 }'],
    ['compound multikey', { a: 1, b: 1 }, {}, [{ a: 1, b: [1, 2] }, { a: 1, b: [3, 2] }], 1, 'c8 index: a_1_b_1 dup key: { a: 1, b: 2 }'],
    ['partial $type leaves others out', { email: 1 }, { partialFilterExpression: { email: { $type: 'string' } } },
      [{}, {}, { email: null }, { email: null }, { email: 'x' }, { email: 'x' }], 5, 'c9 index: email_1 dup key: { email: "x" }'],
    ['partial $exists', { email: 1 }, { partialFilterExpression: { email: { $exists: true } } },
      [{}, {}, { email: 'x' }, { email: 'x' }], 3, 'c10 index: email_1 dup key: { email: "x" }'],
    ['sparse', { s: 1 }, { sparse: true }, [{}, {}, { s: 1 }, { s: 1 }], 3, 'c11 index: s_1 dup key: { s: 1 }'],
  ];
  for (const [name, key, options, docs, failing, message] of uniqueCases) {
    await t.test(`unique: ${name}`, async () => {
      const coll = message.split(' ')[0];
      const c = db.collection(coll);
      await c.createIndex(key, { unique: true, ...options });
      for (let i = 0; i < docs.length; i++) {
        if (i === failing) await assert.rejects(c.insertOne(docs[i]), dup(message));
        else await c.insertOne(docs[i]);
      }
    });
  }

  await t.test('duplicate key answer carries keyPattern and keyValue', async () => {
    const r = await db.command({ insert: 'c1', documents: [{ tags: ['z', 'a'] }] });
    assert.equal(r.writeErrors[0].code, 11000);
    assert.deepEqual(r.writeErrors[0].keyPattern, { tags: 1 });
    assert.deepEqual(r.writeErrors[0].keyValue, { tags: 'a' });
  });

  await t.test('an update that would duplicate fails and changes nothing', async () => {
    const c = db.collection('c1');
    const r = await db.command({ update: 'c1', updates: [{ q: { tags: 'c' }, u: { $push: { tags: 'a' } } }] });
    assert.equal(r.writeErrors[0].code, 11000);
    assert.deepEqual((await c.findOne({ tags: 'c' })).tags, ['c', 'c']);
    // Replacing a document by itself is not a collision with itself.
    await c.updateOne({ tags: 'c' }, { $set: { tags: ['c', 'e'] } });
    // Keys a document gives up are free for others.
    await c.updateOne({ tags: 'c' }, { $set: { tags: ['e'] } });
    await c.insertOne({ tags: ['c'] });
  });

  await t.test('parallel arrays in a compound index', async () => {
    const c = db.collection('par');
    await c.createIndex({ a: 1, b: 1 });
    await assert.rejects(c.insertOne({ a: [1], b: [2] }), (e) => e.code === 171 && /parallel arrays/.test(e.message));
  });

  await t.test('listIndexes shows v, key, name, unique, partialFilterExpression', async () => {
    const got = await db.collection('c9').listIndexes().toArray();
    assert.deepEqual(got, [
      { v: 2, key: { _id: 1 }, name: '_id_' },
      { v: 2, key: { email: 1 }, name: 'email_1', unique: true, partialFilterExpression: { email: { $type: 'string' } } },
    ]);
    assert.equal((await commandError(db, { listIndexes: 'nothing' })).code, 26);
  });

  await t.test('createIndexes: identical is a no-op, conflicts are 85/86', async () => {
    const c = db.collection('ci');
    let r = await db.command({ createIndexes: 'ci', indexes: [{ key: { a: 1 }, name: 'a_1' }, { key: { b: 1 }, name: 'b_1', unique: true }] });
    assert.deepEqual([r.createdCollectionAutomatically, r.numIndexesBefore, r.numIndexesAfter], [true, 1, 3]);
    r = await db.command({ createIndexes: 'ci', indexes: [{ key: { a: 1 }, name: 'a_1' }] });
    assert.deepEqual([r.numIndexesBefore, r.numIndexesAfter, r.note], [3, 3, 'all indexes already exist']);
    assert.equal((await commandError(db, { createIndexes: 'ci', indexes: [{ key: { c: 1 }, name: 'a_1' }] })).code, 86);
    assert.equal((await commandError(db, { createIndexes: 'ci', indexes: [{ key: { a: 1 }, name: 'other' }] })).code, 85);
    assert.equal((await commandError(db, { createIndexes: 'ci', indexes: [{ key: { b: 1 }, name: 'b_1' }] })).code, 85);
    assert.equal((await c.indexes()).length, 3);
  });

  await t.test('a unique index over duplicates is not built', async () => {
    const c = db.collection('late');
    await c.insertMany([{ a: 1 }, { a: 1 }]);
    await assert.rejects(c.createIndex({ a: 1 }, { unique: true }), (e) => e.code === 11000);
    assert.deepEqual((await c.indexes()).map((i) => i.name), ['_id_']);
  });

  await t.test('partial filters accept only what MongoDB accepts', async () => {
    const e = await commandError(db, { createIndexes: 'pf', indexes: [{ key: { a: 1 }, name: 'a_1', partialFilterExpression: { $or: [{ a: 1 }] } }] });
    assert.equal(e.code, 67);
    assert.match(e.message, /\$or/);
  });

  await t.test('dropIndexes by name and "*", keeping _id_', async () => {
    const c = db.collection('ci');
    assert.equal((await db.command({ dropIndexes: 'ci', index: 'a_1' })).nIndexesWas, 3);
    assert.equal((await commandError(db, { dropIndexes: 'ci', index: 'a_1' })).code, 27);
    assert.equal((await commandError(db, { dropIndexes: 'ci', index: '_id_' })).code, 72);
    await db.command({ dropIndexes: 'ci', index: '*' });
    assert.deepEqual((await c.indexes()).map((i) => i.name), ['_id_']);
    assert.equal((await commandError(db, { dropIndexes: 'none', index: '*' })).code, 26);
  });
});

test('look-ups through an index answer what a scan answers', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('idxfind');
  const docs = [
    { _id: 1, n: 1, tags: ['a', 'b'], s: 'x', p: 'q', h: new Binary(Buffer.from('ab')) },
    { _id: 2, n: new Double(1), tags: 'a', p: 'q', h: new Binary(Buffer.from('ab'), 4) },
    { _id: 3, n: 2, tags: ['c'], s: 'x', p: 'r' },
    { _id: 4, n: 1, tags: [['a']], deleted: true },
    { _id: 5, tags: [], s: null },
  ];
  const indexed = db.collection('indexed');
  await indexed.createIndex({ n: 1 });
  await indexed.createIndex({ tags: 1 });
  await indexed.createIndex({ h: 1 });
  await indexed.createIndex({ s: 1 }, { sparse: true });
  await indexed.createIndex({ p: 1 }, { partialFilterExpression: { s: { $exists: true } } });
  const scanned = db.collection('scanned');
  await indexed.insertMany(docs);
  await scanned.insertMany(docs);
  // Moves document 3 to another key, so that its old key holds nothing any more.
  for (const c of [indexed, scanned]) await c.updateOne({ _id: 3 }, { $set: { n: 7 } });

  const filters = [
    ['by _id', { _id: 2 }],
    ['by _id of another number type', { _id: new Double(3) }],
    ['no such _id', { _id: 9 }],
    ['numbers equal across types, natural order', { n: 1 }],
    ['a key moved away by an update', { n: 2 }],
    ['the key it moved to', { n: 7 }],
    ['with a further condition', { n: 1, deleted: { $exists: false } }],
    ['an array element or the scalar', { tags: 'a' }],
    ['an array value is no indexed look-up', { tags: ['a'] }],
    ['sparse index, a value', { s: 'x' }],
    ['sparse index, null is no indexed look-up', { s: null }],
    ['partial index is not used', { p: 'q' }],
    ['binary of one subtype', { h: new Binary(Buffer.from('ab')) }],
    ['binary of another subtype', { h: new Binary(Buffer.from('ab'), 4) }],
    ['binary of other bytes', { h: new Binary(Buffer.from('abc')) }],
  ];
  for (const [name, filter] of filters) {
    await t.test(name, async () => {
      const want = await scanned.find(filter).toArray();
      assert.deepEqual(await indexed.find(filter).toArray(), want);
      assert.equal(await indexed.countDocuments(filter), want.length);
    });
  }

  await t.test('updates and deletes reach the documents the look-up finds', async () => {
    for (const c of [indexed, scanned]) {
      await c.updateMany({ n: 1 }, { $set: { seen: true } });
      await c.deleteOne({ tags: 'a' });
    }
    assert.deepEqual(await indexed.find({}).toArray(), await scanned.find({}).toArray());
  });
});
