'use strict';
// Errors carry MongoDB's numeric code and code name so that drivers classify them exactly as
// they would a real server's (libmongoc and the Node driver branch on the code).

const codes = {
  InternalError: 1,
  BadValue: 2,
  NoSuchKey: 4,
  FailedToParse: 9,
  TypeMismatch: 14,
  Overflow: 15,
  InvalidLength: 16,
  Unauthorized: 13,
  IllegalOperation: 20,
  InvalidBSON: 22,
  NamespaceNotFound: 26,
  IndexNotFound: 27,
  PathNotViable: 28,
  ConflictingUpdateOperators: 40,
  CursorNotFound: 43,
  NamespaceExists: 48,
  DollarPrefixedFieldName: 52,
  NotSingleValueField: 54,
  EmptyFieldName: 56,
  CommandNotFound: 59,
  ImmutableField: 66,
  CannotCreateIndex: 67,
  InvalidOptions: 72,
  InvalidNamespace: 73,
  IndexOptionsConflict: 85,
  IndexKeySpecsConflict: 86,
  CommandNotSupported: 115,
  CannotIndexParallelArrays: 171,
  NotImplemented: 238,
  BSONObjectTooLarge: 10334,
  InvalidIdField: 53,
  InvalidIndexSpecificationOption: 197,
  DuplicateKey: 11000,
  Location31250: 31250,
  Location31253: 31253,
  Location31254: 31254,
  Location40415: 40415,
};

const names = {};
for (const [name, code] of Object.entries(codes)) names[code] = name;
// MongoDB reports these location codes without a code name of their own.
for (const c of [31249, 31250, 31252, 31253, 31254, 40415]) names[c] = `Location${c}`;
// Codes tests commonly inject with devFailNext; drivers react to these names and codes.
Object.assign(names, {
  6: 'HostUnreachable', 7: 'HostNotFound', 50: 'MaxTimeMSExpired', 89: 'NetworkTimeout',
  91: 'ShutdownInProgress', 112: 'WriteConflict', 189: 'PrimarySteppedDown',
  262: 'ExceededTimeLimit', 10107: 'NotWritablePrimary', 11600: 'InterruptedAtShutdown',
  11602: 'InterruptedDueToReplStateChange', 13435: 'NotPrimaryNoSecondaryOk',
});

class MongoError extends Error {
  constructor(code, message, extra) {
    super(message);
    this.code = code;
    this.codeName = names[code] || 'UnknownError';
    // Fields MongoDB adds beside errmsg (keyPattern/keyValue on duplicate keys).
    this.extra = extra;
  }
}

// The refusal for anything the development server does not implement; the message always
// names the command, option, stage or operator so that the gap is obvious.
function unsupported(what) {
  return new MongoError(codes.NotImplemented, `${what} is not supported by the development server`);
}

function codeName(code) {
  return names[code] || 'UnknownError';
}

module.exports = { MongoError, codes, codeName, unsupported };
