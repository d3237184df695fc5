// Which detections belong to which picture. Both carry the camera's capture time: a picture its
// timestamp, a Detect its header stamp (so does the model information the detection service
// sends at the end of every frame it ran). The page keeps the Detects it receives, holds each
// picture back (still encoded) until the service's answer for it is there or it has waited as
// long as answers usually take, and then draws over the decoded picture the Detect whose stamp is
// the picture's, within half a frame period, or none. Times here are microseconds (the browser's media
// timestamps); arrival times are the page's milliseconds.

export function stampMicros(time) {
  return time.sec * 1e6 + Math.floor(time.nanosec / 1000);
}

// The frame period of a stream, from the stamps of its pictures: the median of the recent gaps.
export class FramePeriod {
  constructor(fallbackUs = 1e6 / 30, keep = 31) {
    this.fallback = fallbackUs;
    this.keep = keep;
    this.gaps = [];
    this.last = null;
  }

  add(stampUs) {
    if (this.last !== null && stampUs > this.last) {
      this.gaps.push(stampUs - this.last);
      if (this.gaps.length > this.keep) this.gaps.shift();
    }
    this.last = stampUs;
  }

  // Whether enough stamps came to tell the period.
  get known() {
    return this.gaps.length >= 3;
  }

  get us() {
    if (!this.known) return this.fallback;
    const sorted = [...this.gaps].sort((a, b) => a - b);
    return sorted[sorted.length >> 1];
  }

  // How many pictures are missing in front of `stampUs`, judged by the period.
  missingBefore(stampUs) {
    if (this.last === null || stampUs <= this.last) return 0;
    return Math.max(0, Math.round((stampUs - this.last) / this.us) - 1);
  }
}

// Items by stamp, each with its arrival time; the `capacity` that arrived last are kept, whatever
// their stamps (a replay's stamps are older than the live ones before it).
export class StampStore {
  constructor(capacity = 120) {
    this.capacity = capacity;
    this.items = []; // ascending stamps
  }

  add(stampUs, value, arrivedMs) {
    const entry = { stamp: stampUs, value, arrived: arrivedMs };
    let i = this.items.length;
    while (i > 0 && this.items[i - 1].stamp > stampUs) i -= 1;
    if (i > 0 && this.items[i - 1].stamp === stampUs) this.items[i - 1] = entry;
    else this.items.splice(i, 0, entry);
    if (this.items.length > this.capacity) {
      let oldest = 0;
      for (let j = 1; j < this.items.length; j += 1) if (this.items[j].arrived < this.items[oldest].arrived) oldest = j;
      this.items.splice(oldest, 1);
    }
    return entry;
  }

  // Keeps only the entries for which `keep(entry)` holds.
  retain(keep) {
    this.items = this.items.filter(keep);
  }

  // Whether an entry's stamp lies after `stampUs` and no more than `withinUs` after it.
  anyAfter(stampUs, withinUs) {
    return this.items.some((entry) => entry.stamp > stampUs && entry.stamp - stampUs <= withinUs);
  }

  // The entry whose `key` (stamp or arrived) is nearest `value`, if it is within `within`.
  nearest(key, value, within) {
    let best = null;
    for (const entry of this.items) {
      const off = Math.abs(entry[key] - value);
      if (off <= within && (best === null || off < Math.abs(best[key] - value))) best = entry;
    }
    return best;
  }

  // The entry whose stamp is nearest `stampUs`, if it is within `toleranceUs`.
  match(stampUs, toleranceUs) {
    return this.nearest('stamp', stampUs, toleranceUs);
  }

  // The entry that arrived nearest `arrivedMs`, within `windowMs`.
  nearestArrival(arrivedMs, windowMs) {
    return this.nearest('arrived', arrivedMs, windowMs);
  }
}

// How long the pictures wait for what the detection service says of them: long enough for most
// of its answers seen lately (the 90th percentile of how much later than its picture an answer
// came, and a little more), at most `maxHoldMs`; nothing while no answer has matched a picture
// for a while (no service runs, or it still loads its model). A patient hold (for a replay, which
// is no live view) waits the whole `maxHoldMs` while answers come.
export class HoldTime {
  constructor({ maxHoldMs = 1500, marginMs = 15, keep = 40, quietMs = 2000 } = {}) {
    Object.assign(this, { maxHoldMs, marginMs, keep, quietMs });
    this.lags = [];
    this.lastMs = -Infinity;
    this.patient = false;
  }

  // An answer came `lagMs` after its picture (negative: before it), at `nowMs`.
  lag(lagMs, nowMs) {
    this.lastMs = nowMs;
    this.lags.push(Math.max(0, lagMs));
    if (this.lags.length > this.keep) this.lags.shift();
  }

  // A new stream begins at `nowMs`: its answers are waited for as the last stream's were, until
  // it has been quiet as long as a stream without answers.
  expect(nowMs) {
    if (this.lags.length > 0) this.lastMs = nowMs;
  }

  ms(nowMs) {
    if (nowMs - this.lastMs > this.quietMs || this.lags.length === 0) return 0;
    if (this.patient) return this.maxHoldMs;
    const sorted = [...this.lags].sort((a, b) => a - b);
    const p90 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.9))];
    return Math.min(this.maxHoldMs, p90 + this.marginMs);
  }
}

// Encoded pictures waiting for their Detect, in the order they came (a decoder needs them in
// that order). `release(now, ready)` takes out, from the front, every picture that may be
// decoded now: its Detect is there (`ready(stamp)`), it has waited its hold time, or too many
// wait behind it.
export class Playout {
  constructor(hold, maxWaiting = 90) {
    this.hold = hold;
    this.maxWaiting = maxWaiting;
    this.waiting = [];
  }

  // `marks` go with the picture: `first`, of a new stream; `missing`, the pictures its stamp
  // shows missing in front of it.
  push(stampUs, value, arrivedMs, marks = {}) {
    this.waiting.push({ stamp: stampUs, value, arrived: arrivedMs, first: false, missing: 0, ...marks });
  }

  release(nowMs, ready) {
    const out = [];
    const holdMs = this.hold.ms(nowMs);
    while (this.waiting.length > 0) {
      const head = this.waiting[0];
      const due = nowMs - head.arrived >= holdMs;
      if (!due && !ready(head.stamp) && this.waiting.length <= this.maxWaiting) break;
      out.push(this.waiting.shift());
    }
    return out;
  }

  // When the front picture's hold ends, or null when nothing waits.
  nextDeadline(nowMs) {
    if (this.waiting.length === 0) return null;
    return this.waiting[0].arrived + this.hold.ms(nowMs);
  }

  clear() {
    const dropped = this.waiting;
    this.waiting = [];
    return dropped;
  }
}

// A mask carries no stamp of its own. The detection service hands a frame's mask to its mask
// publisher first, then publishes the frame's Detect (for a detecting model) and last its model
// information, stamped with the frame's stamp; so a mask belongs to the frame whose model
// information (or Detect) arrived nearest to it, if that was within half a frame period, and
// otherwise to none.
export function maskStamp(frames, maskArrivedMs, periodUs) {
  const entry = frames.nearestArrival(maskArrivedMs, periodUs / 2000);
  return entry ? entry.stamp : null;
}

// Where a picture's stamp leaves the stream before it: a new stream (`switch`) when the stamp goes
// back, or forward by a second more than the time between the two arrived (another clock: live
// after a replay, another replay); a `pause` when nothing came for over a second and the stamps
// moved as the clock did (the camera stalled or started again); else `next`, with the pictures
// missing in between.
export function continuation(last, stampUs, arrivedMs, period, gapMs = 1000) {
  if (last === null) return { kind: 'first', missing: 0 };
  const stampGapMs = (stampUs - last.stamp) / 1000;
  const arrivalGapMs = arrivedMs - last.arrived;
  if (stampUs < last.stamp || stampGapMs - arrivalGapMs > gapMs) return { kind: 'switch', missing: 0 };
  if (arrivalGapMs > gapMs && stampGapMs > gapMs) return { kind: 'pause', missing: 0 };
  return { kind: 'next', missing: period.missingBefore(stampUs) };
}

// The whole of it for one video stream: pictures, Detects, masks and the model information
// that ends each frame the service ran go in as they arrive; `release(now)` gives the pictures to
// decode now, and `overlay(stamp)` what to draw over the decoded picture of that stamp.
// `nextWake(now)` says when to call `release` again. When the pictures' stamps show another
// stream (a replay after live, live after a replay, a replay going round again), the matching
// starts afresh: what the stores hold of the stream before is let go, the pictures still waiting
// of it are dropped, and the new stream's first picture is marked `first`, for its decoder to
// start afresh too.
export class PictureSync {
  constructor({ maxHoldMs = 1500, quietMs = 2000, stallMs = 500 } = {}) {
    this.maxHoldMs = maxHoldMs;
    this.stallMs = stallMs;
    this.clockMs = 0;
    this.clockAt = null;
    this.resumedMs = -Infinity;
    this.period = new FramePeriod();
    this.framePeriod = new FramePeriod(); // of the frames the service said something of
    this.detects = new StampStore(120);
    this.frames = new StampStore(120); // frames the service ran: model information, Detects
    this.masks = new StampStore(30);
    this.arrivals = new StampStore(240); // when each picture came
    this.hold = new HoldTime({ maxHoldMs, quietMs });
    this.quietMs = quietMs;
    this.lastDetectMs = -Infinity;
    this.lastMaskMs = -Infinity;
    this.lastPicture = null;
    // While masks come, a picture also waits for its mask to be placed (see complete).
    this.playout = new Playout({
      ms: (nowMs) => {
        const ms = this.hold.ms(this.quietClock(nowMs));
        return ms > 0 && this.flowing(this.lastMaskMs, nowMs) ? ms + 2 * this.windowMs : ms;
      },
    });
    this.pendingMasks = [];
    this.counts = {
      pictures: 0, missing: 0, detects: 0, masks: 0, masksUnpaired: 0, streams: 0, pauses: 0, dropped: 0,
    };
  }

  // Whether the pictures wait the longest hold for their answers (a replay).
  set patient(value) {
    this.hold.patient = value;
  }

  get patient() {
    return this.hold.patient;
  }

  // The camera's frame period: that of the pictures, or of the frames the service answered when
  // that is shorter (the server may leave out every other picture on a busy link, and the match
  // must not then widen to the next picture's Detect).
  get periodUs() {
    const pictures = this.period.us;
    return this.framePeriod.known ? Math.min(pictures, this.framePeriod.us) : pictures;
  }

  get toleranceUs() {
    return this.periodUs / 2;
  }

  // How long after a frame's first message its other messages may still come.
  get windowMs() {
    return this.periodUs / 2000;
  }

  // The clock by which the service's answers are judged to have stopped (a time on it: `lastDetectMs`,
  // `lastMaskMs`, the hold's): it runs with the page's, but a gap between two calls counts at most
  // `stallMs`. A page that stood still a while (a busy computer) then takes what came meanwhile
  // all at once, a picture before its Detect; the service did not go quiet in that time.
  quietClock(nowMs) {
    if (this.clockAt === null) this.clockAt = nowMs;
    if (nowMs > this.clockAt) {
      if (nowMs - this.clockAt > this.stallMs) this.resumedMs = nowMs;
      this.clockMs += Math.min(nowMs - this.clockAt, this.stallMs);
      this.clockAt = nowMs;
    }
    return this.clockMs;
  }

  // Whether the page may still be taking what came while it stood still: pictures and answers
  // that waited together say nothing of how late the answers come.
  catchingUp(nowMs) {
    this.quietClock(nowMs);
    return nowMs - this.resumedMs <= this.stallMs;
  }

  flowing(lastMs, nowMs) {
    return this.quietClock(nowMs) - lastMs <= this.quietMs;
  }

  // Returns how the picture continues the stream (see continuation).
  picture(stampUs, value, nowMs) {
    this.counts.pictures += 1;
    const step = continuation(this.lastPicture, stampUs, nowMs, this.period);
    if (step.kind === 'switch') this.restart(stampUs, nowMs);
    if (step.kind === 'pause') this.counts.pauses += 1;
    this.counts.missing += step.missing;
    this.lastPicture = { stamp: stampUs, arrived: nowMs };
    this.period.add(stampUs);
    this.arrivals.add(stampUs, null, nowMs);
    this.playout.push(stampUs, value, nowMs, { first: step.kind === 'switch', missing: step.missing });
    return step;
  }

  // Another stream begins with the picture of `stampUs`. Kept are only the messages that may be
  // its own: those that came within the longest hold and whose stamps lie that near the picture's.
  restart(stampUs, nowMs) {
    this.counts.streams += 1;
    this.counts.dropped += this.playout.clear().length;
    const nearUs = 1000 * this.maxHoldMs;
    const own = (entry) => nowMs - entry.arrived <= this.maxHoldMs && Math.abs(entry.stamp - stampUs) <= nearUs;
    for (const store of [this.detects, this.frames, this.masks, this.arrivals]) store.retain(own);
    this.period = new FramePeriod();
    this.framePeriod = new FramePeriod();
    const quietNow = this.quietClock(nowMs);
    this.hold.expect(quietNow);
    if (this.lastDetectMs > -Infinity) this.lastDetectMs = quietNow;
    if (this.lastMaskMs > -Infinity) this.lastMaskMs = quietNow;
  }

  // A message of the service about the frame of `stampUs` (a Detect or not). How late the answers
  // come is learnt from the Detects while they come, as the pictures wait for them; else from the
  // first message of each frame.
  frameMessage(stampUs, nowMs, isDetect) {
    const first = this.frames.match(stampUs, 0);
    if (!first) this.framePeriod.add(stampUs);
    this.frames.add(stampUs, null, first ? first.arrived : nowMs);
    if (!isDetect && (first || this.flowing(this.lastDetectMs, nowMs))) return;
    const picture = this.arrivals.match(stampUs, this.toleranceUs);
    if (picture && !this.catchingUp(nowMs)) this.hold.lag(nowMs - picture.arrived, this.quietClock(nowMs));
  }

  detect(stampUs, value, nowMs) {
    this.counts.detects += 1;
    this.lastDetectMs = this.quietClock(nowMs);
    this.detects.add(stampUs, value, nowMs);
    this.frameMessage(stampUs, nowMs, true);
  }

  // The model information that ends the service's frame of `stampUs`.
  modelInfo(stampUs, nowMs) {
    this.frameMessage(stampUs, nowMs, false);
  }

  mask(value, nowMs) {
    this.counts.masks += 1;
    this.lastMaskMs = this.quietClock(nowMs);
    this.pendingMasks.push({ value, arrived: nowMs });
  }

  resolveMasks(nowMs) {
    while (this.pendingMasks.length > 0 && nowMs - this.pendingMasks[0].arrived >= this.windowMs) {
      const { value, arrived } = this.pendingMasks.shift();
      const stamp = maskStamp(this.frames, arrived, this.periodUs);
      if (stamp === null) this.counts.masksUnpaired += 1;
      else this.masks.add(stamp, value, arrived);
    }
  }

  // Whether what goes over the picture of `stampUs` is all there: while Detects come, its Detect
  // is in, or one of a later frame is (the service runs and answers its frames in their order, so
  // it passed this one over, or its Detect was lost); the service has said something of its frame,
  // or of a later one; and the mask that comes with it, while masks come, is in or late. Each
  // topic reaches the page on a way of its own, so that the model information of the next frame
  // may come before this frame's Detect: only the Detects' own order says one will not come.
  complete(stampUs, nowMs) {
    const later = (store) => store.anyAfter(stampUs + this.toleranceUs, 1000 * this.maxHoldMs);
    if (this.flowing(this.lastDetectMs, nowMs) && !this.detects.match(stampUs, this.toleranceUs))
      return later(this.detects);
    const frame = this.frames.match(stampUs, this.toleranceUs);
    if (!frame) return later(this.frames);
    if (!this.flowing(this.lastMaskMs, nowMs) || this.masks.match(stampUs, this.toleranceUs)) return true;
    // A mask placed once the window after it is over too.
    const settled = nowMs - frame.arrived >= this.windowMs;
    return settled && !this.pendingMasks.some((m) => Math.abs(m.arrived - frame.arrived) <= this.windowMs);
  }

  release(nowMs) {
    this.resolveMasks(nowMs);
    return this.playout.release(nowMs, (stamp) => this.complete(stamp, nowMs));
  }

  nextWake(nowMs) {
    const times = [this.playout.nextDeadline(nowMs)];
    if (this.pendingMasks.length > 0) times.push(this.pendingMasks[0].arrived + this.windowMs);
    const due = times.filter((t) => t !== null);
    return due.length ? Math.min(...due) : null;
  }

  // The Detect (and mask) of the picture of `stampUs`, each with its stamp, or nulls.
  overlay(stampUs) {
    const detect = this.detects.match(stampUs, this.toleranceUs);
    const mask = this.masks.match(stampUs, this.toleranceUs);
    return {
      detect: detect?.value ?? null,
      detectStamp: detect?.stamp ?? null,
      mask: mask?.value ?? null,
      maskStamp: mask?.stamp ?? null,
    };
  }

  // Pictures still waiting when the stream starts over (a new decoder): they are dropped.
  reset() {
    this.lastPicture = null;
    return this.playout.clear();
  }
}
