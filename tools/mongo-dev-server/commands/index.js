'use strict';
// Command dispatch: finds the handler by the body's first field name, applies injected faults,
// and shapes the reply ({..., ok: 1} or MongoDB's error document).

const { Double } = require('bson');
const { MongoError, codes } = require('../errors');
const { errorReply } = require('../wire');
const { checkDatabaseName } = require('../store');

const table = Object.assign({},
  require('./handshake').commands,
  require('./read').commands,
  require('./write').commands,
  require('./aggregate').commands,
  require('./catalog').commands);

// Commands a real server has that this one does not; named in the refusal.
function notFound(name) {
  return new MongoError(codes.CommandNotFound, `no such command: '${name}' (not supported by the development server)`);
}

function makeDispatcher(ctx, log) {
  return function dispatch(db, body, conn) {
    try {
      if (body.size === 0) throw new MongoError(codes.FailedToParse, 'empty command');
      const name = body.keys().next().value;
      const def = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
      if (!def) throw notFound(name);
      if (conn.legacy && !def.legacy) {
        throw new MongoError(codes.CommandNotSupported, `command ${name} must be sent with OP_MSG; legacy OP_QUERY is only accepted for hello/isMaster`);
      }
      if (db !== 'admin' && db !== 'local' && db !== 'config') checkDatabaseName(db);
      if (!def.noFault) {
        const field = def.collectionField === undefined ? name : def.collectionField;
        const collection = field ? body.get(field) : undefined;
        ctx.faults.check(name, typeof collection === 'string' ? collection : undefined);
      }
      const reply = def.run(ctx, db, body, conn);
      if (!reply.has('ok')) reply.set('ok', new Double(1));
      return reply;
    } catch (e) {
      if (!(e instanceof MongoError)) log(`internal error: ${e && e.stack}`);
      return errorReply(e);
    }
  };
}

module.exports = { makeDispatcher };
