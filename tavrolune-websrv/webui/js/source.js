// What the live view shows: the camera, or a replay (of a file this page started, or one it does
// not know), and whether it is switching from one to the other, from when the server says so (or
// this page asked for it) until the first picture of the new stream comes. Times are the page's
// milliseconds.

// How long after a new stream's first picture the server's word of a change made elsewhere may
// come, and how long the server may go on saying what it said before the change this page asked
// for.
const agreeMs = 5000;

function described({ kind, file }) {
  if (kind === 'live') return 'live';
  if (kind === 'replay') return file ? `the replay of ${file}` : 'a replay';
  return 'not known yet';
}

export class ViewSource {
  constructor() {
    this.kind = null; // 'live' or 'replay'; null until the server has said
    this.file = null; // the replay's file, when this page started it
    this.target = null; // while switching: { kind, file, since }
    this.lastStreamMs = -Infinity; // when the first picture of a new stream came last
  }

  get switching() {
    return this.target !== null;
  }

  // What it shows, in words: "live", "the replay of x.mcap", "switching to live".
  text() {
    if (this.target) return `switching to ${described(this.target)}`;
    return described(this);
  }

  // The server says whether a replay runs; null when it could not be asked.
  status(replaying, nowMs) {
    if (replaying === null) return;
    const kind = replaying ? 'replay' : 'live';
    if (this.target) {
      if (this.target.kind === kind || nowMs - this.target.since < agreeMs) return;
      this.target = null; // what this page asked for did not happen
    }
    if (this.kind === null || (this.kind !== kind && nowMs - this.lastStreamMs < agreeMs)) {
      this.set(kind, null);
    } else if (this.kind !== kind) {
      this.target = { kind, file: null, since: nowMs };
    }
  }

  // This page asks the server to switch to `kind` (with the replay's `file`): the new stream's
  // pictures may come before the server's answer.
  asked(kind, file, nowMs) {
    if (kind === 'live' && this.kind === 'live' && !this.target) return;
    this.target = { kind, file, since: nowMs };
  }

  // The server did not make the switch this page asked for; a stream that came meanwhile has
  // said what is shown.
  refused() {
    this.target = null;
  }

  // The first picture of another stream came.
  stream(nowMs) {
    this.lastStreamMs = nowMs;
    if (!this.target) return;
    this.set(this.target.kind, this.target.file);
  }

  set(kind, file) {
    this.kind = kind;
    this.file = kind === 'replay' ? file : null;
    this.target = null;
  }

  // Whether the pictures are, or are about to be, a replay's.
  get replay() {
    return (this.target ?? this).kind === 'replay';
  }
}
