'use strict';
// The console's pages: the overview, a day's recordings and the live view,
// all from the JSON API of the same server. No outside resources.

const $ = (id) => document.getElementById(id);
const el = (tag, text, cls) => {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
};
const iso = (s) => new Date(s * 1000).toISOString().replace('.000', '');
const bytes = (n) => {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
  return n.toFixed(i ? 1 : 0) + ' ' + units[i];
};
async function api(path) {
  const r = await fetch(path, {credentials: 'same-origin'});
  if (r.status === 401) { location.reload(); throw new Error('logged out'); }
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}

// ---- Overview ----------------------------------------------------------------
async function overview() {
  const s = await api('/api/status');
  const server = $('server');
  server.replaceChildren();
  const sv = s.server;
  server.append(el('p', sv.status_document
      ? `Core ${sv.core_version} (${sv.executable}), up ${Math.round(sv.uptime_seconds / 60)} min`
      : 'The core\'s status document has not arrived.'));
  const mods = el('ul');
  for (const m of sv.modules)
    mods.append(el('li', `${m.file}: open ${m.open_code === 0 ? 'ok' : 'failed (' + m.open_code + ')'}, load ${m.load_ms} ms, open ${m.open_ms} ms`));
  server.append(mods);

  const body = $('cameras').tBodies[0];
  body.replaceChildren();
  for (const c of s.cameras) {
    const tr = el('tr');
    tr.append(el('td', c.name), el('td', c.state, c.state), el('td', c.since ? iso(c.since) : ''),
              el('td', c.reason || ''));
    body.append(tr);
  }

  const a = s.archive, archive = $('archive');
  archive.replaceChildren();
  if (!a.configured) archive.append(el('p', 'No archive configured.'));
  else {
    archive.append(el('p', `Disk: ${bytes(a.disk_used_bytes)} used, ${bytes(a.disk_free_bytes)} free of ${bytes(a.disk_total_bytes)}`));
    const ul = el('ul');
    for (const c of a.cameras)
      ul.append(el('li', `${c.name}: ${c.segments_today} segments today` +
                         (c.oldest_segment ? `, oldest ${c.oldest_segment.start_iso}` : '')));
    archive.append(ul);
  }

  const b = s.bus, bus = $('bus');
  bus.replaceChildren();
  if (!b.available) bus.append(el('p', 'This core offers no statistics.'));
  else {
    bus.append(el('p', `${b.queued_events} events queued (at most ${b.high_water_events}), ${b.live_payloads} payloads alive (${bytes(b.live_payload_bytes)})`));
    const ul = el('ul');
    for (const m of b.modules)
      ul.append(el('li', `${m.file}: ${m.deliveries} deliveries, longest call ${(m.longest_call_seconds * 1000).toFixed(1)} ms, ${m.calls_over_100ms} over 100 ms, ${m.retained_payloads} held`));
    bus.append(ul);
  }
  const w = el('ul');
  for (const n of b.warnings_last_hour)
    w.append(el('li', `${iso(n.time)} ${n.kind}: ${n.module} (${n.count})`, 'warn'));
  if (!b.warnings_last_hour.length) w.append(el('li', 'No stall or holder warnings in the last hour.'));
  bus.append(el('p', 'Warnings of the last hour (' + b.warnings_source + '):'), w);
}

// ---- Recordings ----------------------------------------------------------------
let playlist = [], playing = -1;

function play(i) {
  if (i < 0 || i >= playlist.length) return;
  playing = i;
  const v = $('player');
  v.src = playlist[i].url;
  v.play().catch(() => {});
  $('now-playing').textContent = `${playlist[i].start_iso} (${playlist[i].file})`;
  document.querySelectorAll('#timeline .seg').forEach((e, k) => e.classList.toggle('playing', k === i));
}

async function recordings() {
  const camera = $('rec-camera').value;
  if (!camera) return;
  const day = $('rec-day').value;
  const r = await api(`/api/recordings?camera=${encodeURIComponent(camera)}&day=${encodeURIComponent(day)}`);
  playlist = r.segments;
  const dayStart = Date.parse(r.day + 'T00:00:00Z') / 1000;
  const line = $('timeline');
  line.replaceChildren();
  r.segments.forEach((s, i) => {
    const d = el('div', undefined, 'seg');
    d.style.left = ((s.start - dayStart) / 864) + '%';
    d.style.width = (Math.max(s.duration_ms, 0) / 864000) + '%';
    d.title = s.start_iso;
    d.onclick = () => play(i);
    line.append(d);
  });
  const body = $('segments').tBodies[0];
  body.replaceChildren();
  r.segments.forEach((s, i) => {
    const tr = el('tr');
    const link = el('a', 'download');
    link.href = s.download_url;
    const start = el('a', s.start_iso);
    start.href = '#recordings';
    start.onclick = () => play(i);
    const td = el('td');
    td.append(start);
    const dl = el('td');
    dl.append(link);
    tr.append(td, el('td', (s.duration_ms / 1000).toFixed(1) + ' s'), el('td', bytes(s.bytes)), dl);
    body.append(tr);
  });
}

// ---- Live: fragmented MP4 into Media Source Extensions ------------------------------
let liveAbort = null;

// How far behind the camera the picture is: the stream's first frame came
// to the camera module at `received-us` (the server's clock, the header
// X-Live-First-Frame), and later frames follow it at their media times. A
// frame shown at media time t reached the camera module at
// received + (t - first media time); the page's clock at the moment the
// frame is presented, less that, is the delay from the camera module to
// the screen. Assumes the page's and the server's clocks agree (one
// machine, or NTP).
function showDelay(video, buffer, firstFrame, signal) {
  const m = /received-us=(\d+)/.exec(firstFrame || '');
  const out = $('live-delay');
  out.textContent = '';
  delete out.dataset.delayMs;
  if (!m) return;
  const receivedMs = Number(m[1]) / 1000;
  let firstMedia = null;
  const report = (wallMs, mediaTime) => {
    if (firstMedia === null) {
      if (!buffer.buffered.length) return;
      firstMedia = buffer.buffered.start(0);
    }
    const cameraMs = receivedMs + (mediaTime - firstMedia) * 1000;
    const delay = Math.round(wallMs - cameraMs);
    out.dataset.delayMs = String(delay);
    out.textContent = `Frame of ${new Date(cameraMs).toISOString().slice(11, 23)} UTC, ` +
                      `${(delay / 1000).toFixed(2)} s behind the camera`;
  };
  if (video.requestVideoFrameCallback) {
    // The time each frame is handed to the screen, and its media time.
    const onFrame = (now, meta) => {
      if (signal.aborted) return;
      report(performance.timeOrigin + meta.expectedDisplayTime, meta.mediaTime);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  } else {
    const timer = setInterval(() => {
      if (signal.aborted) clearInterval(timer);
      else if (!video.paused) report(Date.now(), video.currentTime);
    }, 250);
  }
}

async function live() {
  if (liveAbort) liveAbort.abort();
  const camera = $('live-camera').value;
  if (!camera || !window.MediaSource) {
    $('live-note').textContent = window.MediaSource ? '' : 'This browser has no Media Source Extensions.';
    return;
  }
  const abort = new AbortController();
  liveAbort = abort;
  const video = $('live-video');
  const response = await fetch('/live/' + encodeURIComponent(camera), {signal: abort.signal});
  if (!response.ok) {
    $('live-note').textContent = (await response.json()).error;
    return;
  }
  const mime = `video/mp4; codecs="${response.headers.get('X-Live-Codec')}"`;
  if (!MediaSource.isTypeSupported(mime)) {
    $('live-note').textContent = 'This browser cannot play ' + mime;
    abort.abort();
    return;
  }
  const source = new MediaSource();
  video.src = URL.createObjectURL(source);
  await new Promise((resolve) => source.addEventListener('sourceopen', resolve, {once: true}));
  const buffer = source.addSourceBuffer(mime);
  const queue = [];
  const pump = () => {
    if (buffer.updating || !queue.length || source.readyState !== 'open') return;
    buffer.appendBuffer(queue.shift());
  };
  buffer.addEventListener('updateend', () => {
    // Stay at the live edge: a browser that fell behind jumps ahead, and
    // what is long played is removed.
    const b = buffer.buffered;
    if (b.length) {
      const end = b.end(b.length - 1);
      if (end - video.currentTime > 1.0) video.currentTime = Math.max(b.start(b.length - 1), end - 0.2);
      if (video.currentTime - b.start(0) > 30 && !buffer.updating) buffer.remove(b.start(0), video.currentTime - 10);
    }
    pump();
  });
  $('live-note').textContent = mime;
  showDelay(video, buffer, response.headers.get('X-Live-First-Frame'), abort.signal);
  const reader = response.body.getReader();
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      queue.push(value);
      pump();
      if (video.paused) video.play().catch(() => {});
    }
  } catch (e) { /* aborted */ }
  if (liveAbort === abort) setTimeout(live, 1000);  // the stream ended: a new session, reconnect
}

// ---- Navigation ----------------------------------------------------------------
async function show() {
  const page = (location.hash || '#overview').slice(1);
  for (const id of ['overview', 'recordings', 'live']) $(id).hidden = id !== page;
  if (page !== 'live' && liveAbort) { liveAbort.abort(); liveAbort = null; }
  if (page === 'overview') await overview();
  if (page === 'recordings') await recordings();
  if (page === 'live') await live();
}

async function start() {
  const session = await api('/api/session');
  $('user').textContent = session.user;
  $('csrf').value = session.csrf || '';
  const cameras = await api('/api/cameras');
  for (const select of [$('rec-camera'), $('live-camera')])
    for (const c of cameras) select.append(new Option(c.name, c.name));
  $('rec-day').value = new Date().toISOString().slice(0, 10);
  $('rec-camera').onchange = $('rec-day').onchange = recordings;
  $('live-camera').onchange = live;
  $('player').addEventListener('ended', () => play(playing + 1));  // on across segments
  window.addEventListener('hashchange', show);
  await show();
  setInterval(() => { if (!$('overview').hidden) overview(); }, 5000);
}

start();
