'use strict';
// Open cursors. A query's result is computed in full when the cursor opens and handed out in
// batches; MongoDB makes no isolation promise across getMore calls, so a snapshot is a valid
// answer. Idle cursors are dropped after ten minutes, as MongoDB does.

const { Long } = require('bson');
const { MongoError, codes } = require('./errors');
const { encodedSize } = require('./bsonio');

const kDefaultFirstBatch = 101;
// A reply holds at most 16 MiB of documents (at least one document, whatever its size).
const kMaxBatchBytes = 16 * 1024 * 1024 - 16 * 1024;
const kIdleMs = 10 * 60 * 1000;

class Cursors {
  constructor() {
    this.open = new Map();
    this.nextId = 1n;
    this.timer = setInterval(() => this.expire(), 60 * 1000);
    this.timer.unref();
  }

  expire() {
    const now = Date.now();
    for (const [id, c] of this.open) if (!c.noTimeout && now - c.touched > kIdleMs) this.open.delete(id);
  }

  // Takes up to `count` documents (undefined: no count limit) within the byte limit.
  static take(c, count) {
    const batch = [];
    let bytes = 0;
    while (c.pos < c.docs.length && (count === undefined || batch.length < count)) {
      const size = encodedSize(c.docs[c.pos]);
      if (batch.length > 0 && bytes + size > kMaxBatchBytes) break;
      bytes += size;
      batch.push(c.docs[c.pos++]);
    }
    return batch;
  }

  // Returns the cursor reply document for a new result set.
  first(ns, docs, { batchSize, singleBatch, noTimeout } = {}) {
    const c = { ns, docs, pos: 0, touched: Date.now(), noTimeout: !!noTimeout };
    const batch = Cursors.take(c, batchSize === undefined ? kDefaultFirstBatch : batchSize);
    let id = 0n;
    if (!singleBatch && c.pos < docs.length) {
      id = this.nextId++;
      this.open.set(id, c);
    }
    return new Map([['id', Long.fromBigInt(id)], ['ns', ns], ['firstBatch', batch]]);
  }

  more(id, ns, batchSize) {
    const key = BigInt(id.toString());
    const c = this.open.get(key);
    if (!c) throw new MongoError(codes.CursorNotFound, `cursor id ${key} not found`);
    if (c.ns !== ns) {
      throw new MongoError(codes.Unauthorized, `Requested getMore on namespace '${ns}', but cursor belongs to a different namespace ${c.ns}`);
    }
    c.touched = Date.now();
    const batch = Cursors.take(c, batchSize);
    let out = key;
    if (c.pos >= c.docs.length) {
      this.open.delete(key);
      out = 0n;
    }
    return new Map([['id', Long.fromBigInt(out)], ['ns', ns], ['nextBatch', batch]]);
  }

  kill(id) {
    return this.open.delete(BigInt(id.toString()));
  }
}

module.exports = { Cursors };
