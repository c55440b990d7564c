'use strict';
// MongoDB wire protocol framing: OP_MSG for commands, and the legacy OP_QUERY on "<db>.$cmd"
// that drivers still use for the first hello/isMaster of a connection (answered with OP_REPLY).

const { decode, encode } = require('./bsonio');
const { Double } = require('bson');
const { MongoError, codes } = require('./errors');

const OP_REPLY = 1;
const OP_QUERY = 2004;
const OP_MSG = 2013;
const OP_COMPRESSED = 2012;

const kMaxMessageSize = 48000000;
const kChecksumPresent = 1 << 0;
const kMoreToCome = 1 << 1;
// Bits 0-15 are "required": a receiver must refuse a message with one it does not know.
const kKnownRequiredBits = kChecksumPresent | kMoreToCome;

let nextRequestId = 1;

function header(length, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(length, 0);
  h.writeInt32LE(nextRequestId++ & 0x7fffffff, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

function opMsgReply(responseTo, doc) {
  const body = encode(doc);
  const flags = Buffer.alloc(5);  // flagBits 0, then section kind 0
  return Buffer.concat([header(16 + 5 + body.length, responseTo, OP_MSG), flags, body]);
}

function opReply(responseTo, doc) {
  const body = encode(doc);
  const fixed = Buffer.alloc(20);
  fixed.writeInt32LE(0, 0);  // responseFlags
  // cursorID (8 bytes) and startingFrom stay 0.
  fixed.writeInt32LE(1, 16);  // numberReturned
  return Buffer.concat([header(16 + 20 + body.length, responseTo, OP_REPLY), fixed, body]);
}

function readCString(buf, off, end) {
  const nul = buf.indexOf(0, off);
  if (nul < 0 || nul >= end) throw new MongoError(codes.InvalidBSON, 'unterminated string in message');
  return [buf.toString('utf8', off, nul), nul + 1];
}

// Parses an OP_MSG body into {body: Map, moreToCome}. Kind-1 sections become array fields
// of the body, as the server treats them.
function parseOpMsg(msg) {
  const flags = msg.readUInt32LE(16);
  if (flags & 0xffff & ~kKnownRequiredBits) throw new MongoError(codes.InvalidOptions, `OP_MSG has unknown required flag bits ${flags}`);
  const end = msg.length - (flags & kChecksumPresent ? 4 : 0);
  let off = 20;
  let body = null;
  const sequences = [];
  while (off < end) {
    const kind = msg[off++];
    if (kind === 0) {
      if (body) throw new MongoError(codes.InvalidOptions, 'OP_MSG has more than one body section');
      const size = msg.readInt32LE(off);
      if (off + size > end) throw new MongoError(codes.InvalidBSON, 'OP_MSG body overruns the message');
      body = decode(msg, off);
      off += size;
    } else if (kind === 1) {
      const size = msg.readInt32LE(off);
      const stop = off + size;
      if (stop > end || size < 5) throw new MongoError(codes.InvalidBSON, 'OP_MSG document sequence overruns the message');
      let [id, p] = readCString(msg, off + 4, stop);
      const docs = [];
      while (p < stop) {
        const n = msg.readInt32LE(p);
        if (n < 5 || p + n > stop) throw new MongoError(codes.InvalidBSON, 'OP_MSG sequence document overruns its section');
        docs.push(decode(msg, p));
        p += n;
      }
      sequences.push([id, docs]);
      off = stop;
    } else {
      throw new MongoError(codes.InvalidOptions, `OP_MSG section kind ${kind} is not supported`);
    }
  }
  if (!body) throw new MongoError(codes.InvalidOptions, 'OP_MSG without a body section');
  for (const [id, docs] of sequences) {
    if (body.has(id)) throw new MongoError(codes.InvalidOptions, `OP_MSG field '${id}' given both in the body and as a document sequence`);
    body.set(id, docs);
  }
  return { body, moreToCome: (flags & kMoreToCome) !== 0 };
}

// Parses an OP_QUERY on a command namespace into {db, body}.
function parseOpQuery(msg) {
  let [ns, off] = readCString(msg, 20, msg.length);
  off += 8;  // numberToSkip, numberToReturn
  let body = decode(msg, off);
  if (!ns.endsWith('.$cmd')) throw new MongoError(codes.CommandNotSupported, `legacy OP_QUERY on '${ns}' is not supported; only commands on <db>.$cmd`);
  // Old drivers wrap the command as {$query: cmd, $readPreference: ...}.
  if (body.has('$query')) body = body.get('$query');
  return { db: ns.slice(0, -'.$cmd'.length), body };
}

// Drives one client connection. `dispatch(db, body, {legacy})` returns the reply document.
function serveConnection(socket, dispatch, log) {
  // Chunks are joined only once a whole message is there: joining on every chunk would copy
  // a large message over and over.
  let chunks = [];
  let buffered = 0;
  let needed = 4;
  socket.on('data', (chunk) => {
    chunks.push(chunk);
    buffered += chunk.length;
    while (buffered >= needed) {
      let pending = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, buffered);
      chunks = [pending];
      const length = pending.readInt32LE(0);
      if (length < 16 || length > kMaxMessageSize) {
        log(`closing connection: bad message length ${length}`);
        socket.destroy();
        return;
      }
      if (buffered < length) {
        needed = length;
        break;
      }
      const msg = pending.subarray(0, length);
      pending = pending.subarray(length);
      chunks = pending.length ? [pending] : [];
      buffered = pending.length;
      needed = 4;
      handle(msg);
    }
  });
  socket.on('error', () => socket.destroy());

  function handle(msg) {
    const requestId = msg.readInt32LE(4);
    const opCode = msg.readInt32LE(12);
    if (opCode === OP_MSG) {
      let parsed;
      try {
        parsed = parseOpMsg(msg);
      } catch (e) {
        socket.write(opMsgReply(requestId, errorReply(e)));
        return;
      }
      const db = parsed.body.get('$db');
      const reply = typeof db === 'string'
        ? dispatch(db, parsed.body, { legacy: false })
        : errorReply(new MongoError(codes.InvalidOptions, 'OP_MSG command without $db'));
      if (!parsed.moreToCome) socket.write(opMsgReply(requestId, reply));
    } else if (opCode === OP_QUERY) {
      let reply;
      try {
        const { db, body } = parseOpQuery(msg);
        reply = dispatch(db, body, { legacy: true });
      } catch (e) {
        reply = errorReply(e);
      }
      socket.write(opReply(requestId, reply));
    } else {
      // Nothing to answer with for legacy write opcodes or compression we never offered.
      log(`closing connection: opcode ${opCode}${opCode === OP_COMPRESSED ? ' (OP_COMPRESSED)' : ''} is not supported`);
      socket.destroy();
    }
  }
}

function errorReply(e) {
  if (!(e instanceof MongoError)) e = new MongoError(codes.InternalError, `internal error: ${e && e.message}`);
  const out = new Map([['ok', new Double(0)], ['errmsg', e.message], ['code', e.code], ['codeName', e.codeName]]);
  if (e.extra) for (const [k, v] of Object.entries(e.extra)) out.set(k, v);
  return out;
}

module.exports = { serveConnection, errorReply };
