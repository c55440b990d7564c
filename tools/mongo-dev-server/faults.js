'use strict';
// Fault injection for tests of clients' error paths: {devFailNext: {command, code, times,
// skip, collection, errmsg}} on the admin database makes the next matching commands fail.
// `skip` lets that many matching commands pass first (to fail the third chunk of an upload,
// say); `times: 0` clears the rules for that command.

const { MongoError, codes, codeName } = require('./errors');
const { isDoc, asNumber } = require('./values');

class Faults {
  constructor() {
    this.rules = [];
  }

  configure(def) {
    if (!isDoc(def)) throw new MongoError(codes.BadValue, 'devFailNext takes a document {command, code, times, skip, collection, errmsg}');
    const known = new Set(['command', 'code', 'times', 'skip', 'collection', 'errmsg']);
    for (const k of def.keys()) if (!known.has(k)) throw new MongoError(codes.BadValue, `devFailNext: unknown field '${k}'`);
    const command = def.get('command');
    if (typeof command !== 'string' || command === '') throw new MongoError(codes.BadValue, 'devFailNext.command must be a command name');
    const times = def.has('times') ? asNumber(def.get('times')) : 1;
    const skip = def.has('skip') ? asNumber(def.get('skip')) : 0;
    const code = def.has('code') ? asNumber(def.get('code')) : codes.InternalError;
    if (![times, skip, code].every((n) => Number.isInteger(n) && n >= 0)) {
      throw new MongoError(codes.BadValue, 'devFailNext: times, skip and code must be non-negative integers');
    }
    const name = command.toLowerCase();
    if (times === 0) {
      this.rules = this.rules.filter((r) => r.command !== name);
      return;
    }
    const collection = def.get('collection');
    if (collection !== undefined && typeof collection !== 'string') throw new MongoError(codes.BadValue, 'devFailNext.collection must be a string');
    const errmsg = def.get('errmsg');
    this.rules.push({ command: name, code, times, skip, collection, errmsg: typeof errmsg === 'string' ? errmsg : undefined });
  }

  // Throws the injected error when a rule takes this command.
  check(commandName, collection) {
    const name = commandName.toLowerCase();
    const i = this.rules.findIndex((r) => r.command === name && (r.collection === undefined || r.collection === collection));
    if (i < 0) return;
    const r = this.rules[i];
    if (r.skip > 0) {
      r.skip--;
      return;
    }
    if (--r.times === 0) this.rules.splice(i, 1);
    const err = new MongoError(r.code, r.errmsg || `injected failure of ${commandName} (devFailNext)`);
    err.codeName = codeName(r.code);
    throw err;
  }
}

module.exports = { Faults };
