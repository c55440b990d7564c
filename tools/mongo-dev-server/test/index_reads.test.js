'use strict';
// Reads served from indexes: what a query examines (the server's devCounters) for the shapes
// an index serves and those that still scan, over 100,000 documents, each answer the same as
// the scan's (the same filter under two $nor, which no index serves).

const test = require('node:test');
const assert = require('node:assert/strict');
const { Double, Int32, Long, ObjectId } = require('mongodb');
const { setup } = require('../test-support/helpers');

const kDocs = 100000;
const id = (i) => `k${String(i).padStart(6, '0')}`;

// The filter's own matches, read by a scan.
const scan = (filter) => ({ $nor: [{ $nor: [filter] }] });

async function examined(admin, ns) {
  const c = await admin.command(ns === undefined ? { devCounters: 1 } : { devCounters: 1, ns });
  return { docs: Number(c.docsExamined), keys: Number(c.keysExamined) };
}

test('index reads', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('reads');
  const admin = env.client.db('admin');
  const coll = db.collection('big');
  await coll.createIndex({ n: 1 });
  await coll.createIndex({ tags: 1 });
  await coll.createIndex({ s: 1 }, { sparse: true });
  // Inserted out of order, so that the index's order is not the natural order.
  const order = [];
  for (let i = 0; i < kDocs; i++) order.push((i * 7919) % kDocs);
  for (let at = 0; at < kDocs; at += 20000) {
    await coll.insertMany(order.slice(at, at + 20000).map((i) => {
      const doc = { _id: id(i), n: i % 1000, deletedAt: null, u: i % 7, tags: [`t${i % 50}`, `t${i % 30}`] };
      if (i % 2 === 0) doc.s = `s${i % 100}`;
      if (i % 1000 === 5) doc.n = new Double(i % 1000);
      return doc;
    }), { ordered: false });
  }

  await t.test('a sorted, limited _id range reads about as many documents as it answers', async () => {
    for (const [limit, dir] of [[10, 1], [1000, 1], [1000, -1]]) {
      const before = await examined(admin);
      const got = await coll.find({ _id: { $gt: id(50000) } }, { sort: { _id: dir }, limit }).toArray();
      const after = await examined(admin);
      const first = dir > 0 ? 50001 : kDocs - 1;
      assert.deepEqual(got.map((d) => d._id), Array.from({ length: limit }, (_, i) => id(first + dir * i)));
      assert.ok(after.docs - before.docs <= limit + 1, `${limit} ${dir}: examined ${after.docs - before.docs} documents`);
      assert.ok(after.keys - before.keys <= limit + 1, `${limit} ${dir}: examined ${after.keys - before.keys} keys`);
    }
  });

  // [name, filter, options, the most documents it may examine]. A bound of kDocs marks a shape
  // that scans the collection (it must examine them all).
  const lastIds = [id(99000), id(98000), id(97000)];
  const cases = [
    ['_id range, ascending order, limit', { _id: { $gt: id(50000) } }, { sort: { _id: 1 }, limit: 100 }, 101],
    ['_id range, descending order, limit', { _id: { $lt: id(50000) } }, { sort: { _id: -1 }, limit: 100 }, 101],
    ['_id window, sorted, no limit', { _id: { $gte: id(10000), $lt: id(10050) } }, { sort: { _id: 1 } }, 50],
    ['_id window, natural order', { _id: { $gte: id(10000), $lt: id(10050) } }, {}, 50],
    ['_id range after a conjunction, as a paged listing reads', { $and: [{ deletedAt: null }, { _id: { $gt: id(99000) } }] }, { sort: { _id: 1 }, limit: 100 }, 101],
    ['_id equality', { _id: id(7) }, { sort: { _id: 1 } }, 1],
    ['_id $in', { _id: { $in: lastIds } }, {}, 3],
    ['_id $in, sorted descending', { _id: { $in: lastIds } }, { sort: { _id: -1 } }, 3],
    ['_id range of another type', { _id: { $gt: 5 } }, { sort: { _id: 1 }, limit: 10 }, 0],
    ['whole _id order, limit', {}, { sort: { _id: -1 }, limit: 20 }, 20],
    ['whole _id order, skip and limit', {}, { sort: { _id: 1 }, skip: 30, limit: 20 }, 50],
    ['secondary equality', { n: 7 }, {}, 100],
    ['secondary equality across number types', { n: 5 }, { sort: { _id: 1 } }, 100],
    ['secondary range sorted on its field, limit', { n: { $gte: 500 } }, { sort: { n: 1 }, limit: 10 }, 10],
    ['secondary order descending, limit', {}, { sort: { n: -1 }, limit: 5 }, 5],
    ['secondary equality with an _id range and order: the few matches are sorted', { n: 3, _id: { $gt: id(0) } }, { sort: { _id: 1 }, limit: 10 }, 100],
    ['secondary range with an unindexed condition', { n: { $lt: 2 }, u: 3 }, {}, 200],
    ['multikey equality, sorted on it', { tags: 't7' }, { sort: { tags: 1 }, limit: 5 }, 5000],
    ['sparse index equality', { s: 's42' }, {}, 1000],
    ['unindexed field', { u: 3 }, { limit: 5 }, kDocs],
    ['$or of _id equalities', { $or: [{ _id: id(1) }, { _id: id(2) }] }, {}, 2],
    ['$or of secondary equalities', { $or: [{ n: 7 }, { n: { $in: [8, 9] } }] }, {}, 300],
    ['$or of bounded branches in a paged listing: the few matches are sorted', { $and: [{ deletedAt: null, $or: [{ n: 7 }, { s: 's42' }] }, { _id: { $gt: id(50000) } }] }, { sort: { _id: 1 }, limit: 100 }, 1100],
    ['$or naming many in _id order: the order is walked', { $or: [{ n: { $gte: 0 } }, { tags: 't1' }] }, { sort: { _id: 1 }, limit: 10 }, 10],
    ['$or beside a narrower equality', { n: 7, $or: [{ tags: 't1' }, { tags: 't2' }] }, {}, 100],
    ['$or with an unindexed branch', { $or: [{ n: 7 }, { u: 3 }] }, {}, kDocs],
    ['$or with a null branch', { $or: [{ n: 7 }, { s: null }] }, {}, kDocs],
    ['$or nested in an $or branch', { $or: [{ n: 7 }, { $or: [{ n: 8 }, { n: 9 }] }] }, {}, kDocs],
    ['$ne on _id in _id order: the order is walked, not bounded', { _id: { $ne: id(1) } }, { sort: { _id: 1 }, limit: 3 }, 4],
    ['$ne on _id, natural order', { _id: { $ne: id(1) } }, { limit: 3 }, kDocs],
    ['sort on an unindexed field, limit', {}, { sort: { u: 1 }, limit: 3 }, kDocs],
    ['sort on a sparse index without its field bound', {}, { sort: { s: 1 }, limit: 3 }, kDocs],
    ['multikey order', {}, { sort: { tags: 1 }, limit: 3 }, kDocs],
  ];
  for (const [name, filter, options, most] of cases) {
    await t.test(name, async () => {
      const before = await examined(admin);
      const got = await coll.find(filter, options).toArray();
      const cost = (await examined(admin)).docs - before.docs;
      const scanned = await coll.find(scan(filter), options).toArray();
      assert.deepEqual(got, scanned);
      if (most === kDocs) assert.equal(cost, kDocs);
      else assert.ok(cost <= most, `examined ${cost} documents, more than ${most}`);
    });
  }

  await t.test('mixed types: ranges stay in their type bracket, ties keep natural order', async () => {
    const mixed = db.collection('mixed');
    await mixed.createIndex({ v: 1 });
    const values = [3, new Double(2.5), new Int32(2), new Long(7), 'b', 'a', '', null, true, false,
      new Date(5), new Date(1), new ObjectId('000000000000000000000001'), -1, new Double(3), 'b', undefined];
    let n = 0;
    for (const v of values) {
      const doc = { _id: n % 3 === 0 ? n : n % 3 === 1 ? `id${n}` : new Date(n) };
      if (v !== undefined) doc.v = v;
      await mixed.insertOne(doc);
      n++;
    }
    const bounds = [2, new Double(2.5), 'a', '', new Date(2), true, new Long(3)];
    for (const field of ['v', '_id']) {
      for (const b of bounds) {
        for (const op of ['$gt', '$gte', '$lt', '$lte', '$eq']) {
          for (const [sort, limit] of [[1, 0], [-1, 0], [1, 2], [-1, 1]]) {
            const filter = { [field]: { [op]: b } };
            const options = { sort: { [field]: sort }, limit };
            const got = await mixed.find(filter, options).toArray();
            assert.deepEqual(got, await mixed.find(scan(filter), options).toArray(), `${field} ${op} ${b} ${sort} ${limit}`);
          }
        }
      }
      for (const sort of [1, -1]) {
        const options = { sort: { [field]: sort } };
        assert.deepEqual(await mixed.find({}, options).toArray(), await mixed.find(scan({}), options).toArray());
        const two = { [field]: { $gt: 1, $lt: 'z' } };
        assert.deepEqual(await mixed.find(two, options).toArray(), []);
      }
    }
  });

  await t.test('the counts of one collection leave out the reads of the others', async () => {
    const other = db.collection('other');
    await other.insertMany([{ _id: 1, n: 1 }, { _id: 2, n: 2 }]);
    const before = { all: await examined(admin), big: await examined(admin, 'reads.big'), other: await examined(admin, 'reads.other') };
    await other.find({ n: 2 }).toArray();
    await coll.find({ _id: id(3) }).toArray();
    const after = { all: await examined(admin), big: await examined(admin, 'reads.big'), other: await examined(admin, 'reads.other') };
    assert.equal(after.other.docs - before.other.docs, 2);
    assert.equal(after.big.docs - before.big.docs, 1);
    assert.equal(after.big.keys - before.big.keys, 1);
    assert.equal(after.all.docs - before.all.docs, 3);
    assert.deepEqual(await examined(admin, 'reads.none'), { docs: 0, keys: 0 });
    await assert.rejects(admin.command({ devCounters: 1, ns: 'nodot' }), /db\.collection/);
  });

  await t.test('writes keep the order: updates, deletes and re-inserts move keys', async () => {
    await coll.updateOne({ _id: id(60001) }, { $set: { n: -1 } });
    await coll.deleteOne({ _id: id(60002) });
    await coll.insertOne({ _id: id(60002) + 'a', n: -2 });
    const got = await coll.find({ _id: { $gt: id(60000) } }, { sort: { _id: 1 }, limit: 4, projection: { n: 1 } }).toArray();
    assert.deepEqual(got, [{ _id: id(60001), n: -1 }, { _id: id(60002) + 'a', n: -2 }, { _id: id(60003), n: 3 }, { _id: id(60004), n: 4 }]);
    assert.deepEqual(await coll.find({ n: { $lt: 0 } }, { sort: { n: 1 } }).toArray(), [{ _id: id(60002) + 'a', n: -2 }, { _id: id(60001), n: -1, deletedAt: null, u: 60001 % 7, tags: ['t1', 't1'] }]);
  });
});
