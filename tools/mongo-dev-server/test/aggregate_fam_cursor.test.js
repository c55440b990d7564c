'use strict';
// aggregate stages, findAndModify answers, and cursors longer than one batch.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Long } = require('mongodb');
const { setup, commandError } = require('../test-support/helpers');

test('aggregate, findAndModify and cursors', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('agg');
  const orders = db.collection('orders');
  await orders.insertMany([
    { _id: 1, user: 'u1', items: ['a', 'b'], total: 5 },
    { _id: 2, user: 'u2', items: ['a'], total: 7 },
    { _id: 3, user: 'u1', items: [], total: 1 },
    { _id: 4, user: 'u3', total: 2 },
  ]);
  await db.collection('users').insertMany([{ _id: 'u1', name: 'Ann' }, { _id: 'u2', name: 'Bo' }]);

  const pipelines = [
    ['$match, $sort, $limit, $project', [{ $match: { total: { $gt: 1 } } }, { $sort: { total: -1 } }, { $limit: 2 }, { $project: { _id: 0, user: 1, t: '$total' } }],
      [{ user: 'u2', t: 7 }, { user: 'u1', t: 5 }]],
    ['$unwind drops empty and missing arrays', [{ $unwind: '$items' }, { $project: { items: 1 } }],
      [{ _id: 1, items: 'a' }, { _id: 1, items: 'b' }, { _id: 2, items: 'a' }]],
    ['$group with _id and $first after $sort', [{ $sort: { total: 1 } }, { $group: { _id: '$user', first: { $first: '$total' } } }, { $sort: { _id: 1 } }],
      [{ _id: 'u1', first: 1 }, { _id: 'u2', first: 7 }, { _id: 'u3', first: 2 }]],
    ['$group sums, $skip and $count', [{ $group: { _id: null, sum: { $sum: '$total' }, n: { $sum: 1 } } }],
      [{ _id: null, sum: 15, n: 4 }]],
    ['$count', [{ $skip: 1 }, { $count: 'n' }], [{ n: 3 }]],
    ['$lookup simple form', [{ $match: { _id: { $in: [1, 4] } } }, { $lookup: { from: 'users', localField: 'user', foreignField: '_id', as: 'u' } }, { $project: { 'u.name': 1 } }],
      [{ _id: 1, u: [{ name: 'Ann' }] }, { _id: 4, u: [] }]],
  ];
  for (const [name, pipeline, want] of pipelines) {
    await t.test(`aggregate: ${name}`, async () => {
      assert.deepEqual(await orders.aggregate(pipeline).toArray(), want);
    });
  }

  await t.test('aggregate refuses what it does not have, by name', async () => {
    for (const [pipeline, text] of [
      [[{ $facet: {} }], /aggregation stage \$facet/],
      [[{ $project: { x: { $concat: ['$a', '$b'] } } }], /\$concat/],
      [[{ $group: { _id: null, x: { $stdDevPop: '$a' } } }], /\$stdDevPop/],
      [[{ $lookup: { from: 'users', pipeline: [], as: 'x' } }], /pipeline/],
    ]) {
      await assert.rejects(orders.aggregate(pipeline).toArray(), (e) => e.code === 238 && text.test(e.message));
    }
  });

  await t.test('findAndModify: before/after images, upsert, remove, sort, fields', async () => {
    const c = db.collection('fam');
    await c.insertMany([{ _id: 1, k: 'a', n: 1 }, { _id: 2, k: 'a', n: 2 }]);
    let r = await db.command({ findAndModify: 'fam', query: { k: 'a' }, sort: { n: -1 }, update: { $inc: { n: 10 } } });
    assert.deepEqual(r.value, { _id: 2, k: 'a', n: 2 });
    assert.deepEqual(r.lastErrorObject, { n: 1, updatedExisting: true });
    r = await db.command({ findAndModify: 'fam', query: { _id: 1 }, update: { $set: { x: 1 } }, new: true, fields: { x: 1 } });
    assert.deepEqual(r.value, { _id: 1, x: 1 });
    r = await db.command({ findAndModify: 'fam', query: { _id: 9 }, update: { $set: { y: 1 } }, upsert: true, new: true });
    assert.deepEqual(r.value, { _id: 9, y: 1 });
    assert.deepEqual(r.lastErrorObject, { n: 1, updatedExisting: false, upserted: 9 });
    r = await db.command({ findAndModify: 'fam', query: { _id: 8 }, update: { $set: { y: 1 } } });
    assert.deepEqual([r.value, r.lastErrorObject], [null, { n: 0, updatedExisting: false }]);
    r = await db.command({ findAndModify: 'fam', query: { _id: 9 }, remove: true });
    assert.deepEqual([r.value, r.lastErrorObject], [{ _id: 9, y: 1 }, { n: 1 }]);
    assert.equal((await c.findOneAndUpdate({ _id: 2 }, { $set: { z: 1 } }, { returnDocument: 'after' })).z, 1);
    assert.equal((await commandError(db, { findAndModify: 'fam', query: {}, remove: true, update: { a: 1 } })).code, 9);
    await c.createIndex({ k2: 1 }, { unique: true, sparse: true });
    await c.updateOne({ _id: 1 }, { $set: { k2: 'dup' } });
    const e = await commandError(db, { findAndModify: 'fam', query: { _id: 2 }, update: { $set: { k2: 'dup' } } });
    assert.equal(e.code, 11000);
  });

  await t.test('cursors: batches, getMore, killCursors', async () => {
    const c = db.collection('many');
    await c.insertMany(Array.from({ length: 250 }, (_, i) => ({ _id: i })));
    let r = await db.command({ find: 'many', sort: { _id: 1 } });
    assert.equal(r.cursor.firstBatch.length, 101);
    assert.notEqual(Number(r.cursor.id), 0);
    assert.equal(r.cursor.ns, 'agg.many');
    const id = r.cursor.id;
    r = await db.command({ getMore: Long.fromValue(id), collection: 'many', batchSize: 100 });
    assert.deepEqual([r.cursor.nextBatch.length, r.cursor.nextBatch[0]._id], [100, 101]);
    r = await db.command({ getMore: Long.fromValue(id), collection: 'many' });
    assert.deepEqual([r.cursor.nextBatch.length, Number(r.cursor.id)], [49, 0]);
    assert.equal((await commandError(db, { getMore: Long.fromValue(id), collection: 'many' })).code, 43);
    r = await db.command({ find: 'many', batchSize: 10 });
    r = await db.command({ killCursors: 'many', cursors: [r.cursor.id] });
    assert.equal(r.cursorsKilled.length, 1);
    r = await db.command({ find: 'many', limit: 5, batchSize: 2 });
    assert.equal(r.cursor.firstBatch.length, 2);
    r = await db.command({ find: 'many', batchSize: 10, singleBatch: true });
    assert.deepEqual([r.cursor.firstBatch.length, Number(r.cursor.id)], [10, 0]);
    // The driver walks the whole result through getMore.
    assert.equal((await c.find({}, { batchSize: 7 }).toArray()).length, 250);
    assert.equal((await c.aggregate([{ $match: {} }], { batchSize: 3 }).toArray()).length, 250);
  });

  await t.test('batches stop at 16 MiB', async () => {
    const c = db.collection('big');
    const blob = 'x'.repeat(1024 * 1024);
    await c.insertMany(Array.from({ length: 17 }, (_, i) => ({ _id: i, blob })));
    const r = await db.command({ find: 'big', batchSize: 1000 });
    assert.ok(r.cursor.firstBatch.length < 16 && r.cursor.firstBatch.length > 10);
    assert.equal((await c.find().toArray()).length, 17);
  });
});
