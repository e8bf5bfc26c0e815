// Status page: polls the page itself every few seconds, reads the two counts out of the
// returned HTML and draws the received and written rates of the last minutes.
(() => {
  "use strict";

  const POLL_MS = 3000;
  const WINDOW_MS = 10 * 60 * 1000;

  const base = document.querySelector('meta[name="base-path"]')?.content ?? "";
  const received = document.getElementById("data-received");
  const written = document.getElementById("data-written");
  const rateReceived = document.getElementById("rate-received");
  const rateWritten = document.getElementById("rate-written");
  const note = document.getElementById("status-note");
  const canvas = document.getElementById("rate-chart");
  if (!received || !written) return;

  const number = new Intl.NumberFormat();
  const decimal = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });
  const tick = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });
  const defaultNote = note ? note.textContent : "";

  const readCount = (el) => {
    const value = Number(el?.dataset.count);
    return Number.isFinite(value) ? value : null;
  };

  // Counts as polled: {t, r, w}. Rates are computed between neighbours when drawing.
  let samples = [];

  function show(el, count) {
    el.dataset.count = String(count);
    el.textContent = number.format(count);
  }

  function record(r, w) {
    const t = Date.now();
    const last = samples[samples.length - 1];
    // Counts that go down mean the service restarted: its history no longer applies.
    if (last && (r < last.r || w < last.w)) samples = [];
    samples.push({ t, r, w });
    while (samples.length > 2 && samples[1].t < t - WINDOW_MS) samples.shift();
  }

  function rates() {
    const out = [];
    for (let i = 1; i < samples.length; i++) {
      const a = samples[i - 1];
      const b = samples[i];
      const dt = (b.t - a.t) / 1000;
      if (dt <= 0) continue;
      out.push({ t: b.t, r: (b.r - a.r) / dt, w: (b.w - a.w) / dt });
    }
    return out;
  }

  // A round step for four grid lines that cover v.
  function niceStep(v) {
    const raw = Math.max(v, 1) / 4;
    const power = 10 ** Math.floor(Math.log10(raw));
    for (const step of [1, 2, 5]) if (raw <= step * power) return step * power;
    return 10 * power;
  }

  function draw() {
    if (!canvas) return;
    const series = rates();
    canvas.dataset.points = String(series.length);
    const last = series[series.length - 1];
    if (last) {
      rateReceived.textContent = decimal.format(last.r);
      rateWritten.textContent = decimal.format(last.w);
      canvas.setAttribute(
        "aria-label",
        `Rates chart: ${decimal.format(last.r)} received and ${decimal.format(last.w)} written per second`,
      );
    }

    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (!width || !height) return;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);

    const style = getComputedStyle(document.documentElement);
    const color = (name) => style.getPropertyValue(name).trim();
    const pad = { left: 44, right: 10, top: 10, bottom: 22 };
    const plotW = width - pad.left - pad.right;
    const plotH = height - pad.top - pad.bottom;
    const now = Date.now();
    const x = (t) => pad.left + plotW * (1 - (now - t) / WINDOW_MS);
    const step = niceStep(Math.max(0, ...series.map((p) => Math.max(p.r, p.w))));
    const maxRate = 4 * step;
    const y = (v) => pad.top + plotH * (1 - v / maxRate);

    ctx.font = "11px system-ui, sans-serif";
    ctx.lineWidth = 1;
    ctx.strokeStyle = color("--line");
    ctx.fillStyle = color("--muted");
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (let i = 0; i <= 4; i++) {
      const v = step * i;
      const yy = Math.round(y(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(pad.left, yy);
      ctx.lineTo(width - pad.right, yy);
      ctx.stroke();
      ctx.fillText(tick.format(v), pad.left - 6, yy);
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    const every = plotW < 420 ? 5 : 2; // minutes between labels, so that they never overlap
    for (let m = 10; m >= 0; m -= every) {
      const label = m === 0 ? "now" : `−${m} min`;
      ctx.fillText(label, Math.min(Math.max(x(now - m * 60000), pad.left + 20), width - 16), height - pad.bottom + 6);
    }

    if (series.length === 0) {
      ctx.textBaseline = "middle";
      ctx.fillText("Collecting data…", pad.left + plotW / 2, pad.top + plotH / 2);
      return;
    }
    ctx.save();
    ctx.beginPath();
    ctx.rect(pad.left, pad.top - 2, plotW, plotH + 4);
    ctx.clip();
    // Written underneath and wider, so that it still shows when both rates are equal.
    for (const [key, name, lineWidth] of [["w", "--written", 4], ["r", "--received", 1.75]]) {
      ctx.strokeStyle = color(name);
      ctx.lineWidth = lineWidth;
      ctx.lineJoin = "round";
      ctx.beginPath();
      series.forEach((p, i) => (i ? ctx.lineTo(x(p.t), y(p[key])) : ctx.moveTo(x(p.t), y(p[key]))));
      ctx.stroke();
      if (series.length === 1) {
        ctx.fillStyle = color(name);
        ctx.beginPath();
        ctx.arc(x(series[0].t), y(series[0][key]), 2.5, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    ctx.restore();
  }

  async function poll() {
    try {
      const response = await fetch(base + "/status", { cache: "no-store" });
      if (!response.ok) throw new Error(`status ${response.status}`);
      const doc = new DOMParser().parseFromString(await response.text(), "text/html");
      const r = readCount(doc.getElementById("data-received"));
      const w = readCount(doc.getElementById("data-written"));
      if (r === null || w === null) throw new Error("the counts are missing from the page");
      show(received, r);
      show(written, w);
      record(r, w);
      document.body.classList.remove("stale");
      if (note) note.textContent = defaultNote;
    } catch (err) {
      document.body.classList.add("stale");
      if (note) note.textContent = `Cannot refresh the counts (${err.message}); retrying.`;
    }
    draw();
    setTimeout(poll, POLL_MS);
  }

  const r0 = readCount(received);
  const w0 = readCount(written);
  if (r0 !== null && w0 !== null) {
    show(received, r0);
    show(written, w0);
    record(r0, w0);
  }
  draw();
  window.addEventListener("resize", draw);
  setTimeout(poll, POLL_MS);
})();
