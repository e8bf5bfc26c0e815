// The web interface in a real browser: headless Chromium drives the pages of a Quorvane that
// records from a local mosquitto, both started here on free loopback ports.
//
// QUORVANE_BIN (default build/release/src/quorvane) and CHROMIUM (default /usr/bin/chromium)
// choose the binaries. Screenshots and the service's output land in artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const serviceBin = process.env.QUORVANE_BIN || path.join(repo, "build/release/src/quorvane");
const chromiumBin = process.env.CHROMIUM || "/usr/bin/chromium";
const artifacts = path.join(here, "artifacts");

const XSS_MODEL = "<img src=x onerror=alert(1)>";
const XSS_SERIAL = '"><svg onload=alert(2)>';
const XSS_FILE = "'\"><img src=x onerror=alert(3)>.txt";

const children = [];
const problems = []; // dialogs, page errors and failed responses seen by the browser
let work, dataDir, mqttPort, context, page;

// ---------------------------------------------------------------------------------------------
// Helpers

async function waitFor(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

function start(name, command, args, options = {}) {
  const out = fs.openSync(path.join(artifacts, `${name}.out`), "w");
  const child = spawn(command, args, { stdio: ["ignore", out, out], ...options });
  fs.closeSync(out);
  child.exitedEarly = new Promise((resolve) => child.once("exit", (code, signal) => resolve(`${name} exited (${code ?? signal})`)));
  children.push(child);
  return child;
}

function run(command, args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ["pipe", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${command} failed (${code}): ${stderr}`))));
    child.stdin.end(input ?? "");
  });
}

// One message per line of `lines`, through one client connection.
const publish = (topic, lines) => run("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(mqttPort), "-t", topic, "-l"], lines.join("\n") + "\n");

const stamp = () => new Date().toISOString(); // 24 characters, milliseconds, Z
const vraxFrame = (model, serial, value) =>
  JSON.stringify({ timestamp: stamp(), meta: { model, eqpSerialNumber: serial }, analyzers: [{ name: "pressure", value }] });

function findFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true }).filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name));
}

async function counts(base) {
  const html = await (await fetch(`${base}/status`)).text();
  const read = (id) => Number(html.match(new RegExp(`id="${id}"[^>]*data-count="(\\d+)"`))?.[1]);
  return { received: read("data-received"), written: read("data-written") };
}

function writeConfig(dir, { webPort, publicPath, clients }) {
  const q = JSON.stringify; // a TOML basic string for these plain texts
  const lines = [
    "[CollectionEngine]",
    `OutputDir = ${q(dataDir)}`,
    "SplitSizeMB = 10",
    "SamplingTimeSeconds = 0",
    "[ServerSettings]",
    'IPAddress = "127.0.0.1"',
    `Port = ${q(String(webPort))}`,
    `StaticFolderPath = ${q(path.join(repo, "web"))}`,
    `publicPath = ${q(publicPath)}`,
    "[TrustedDirectories.data]",
    `DirPath = ${q(dataDir)}`,
    'DisplayName = "Data"',
    "[Logging]",
    `Output = ${q(path.join(dir, "quorvane.log"))}`,
    "VerboseLevel = 0",
  ];
  if (clients) {
    const common = ['Enable = true', 'DriverType = "MQTT"', 'BrokerIP = "127.0.0.1"', `BrokerPORT = "${mqttPort}"`];
    lines.push("[Clients.line1]", ...common, 'ModuleType = "GENERIC"', 'Topic = "browser/line1"', 'ModuleName = "Furnace"', 'ModuleID = "A7"', 'FileExtension = "csv"');
    lines.push("[Clients.press2]", ...common, 'ModuleType = "VRAX"', 'Topic = "browser/press2"');
  }
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "config.toml"), lines.join("\n") + "\n");
}

async function startService(name, configDir, webPort) {
  const child = start(name, serviceBin, [configDir], { cwd: work });
  const base = `http://127.0.0.1:${webPort}`;
  await Promise.race([
    waitFor(`${name} to serve`, async () => (await fetch(`${base}/status`)).ok, 30000),
    child.exitedEarly.then((why) => Promise.reject(new Error(why))),
  ]);
  return base;
}

// Watches a page for anything that a correct interface never does.
function watch(p) {
  p.on("dialog", (d) => {
    problems.push(`dialog: ${d.type()} ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  p.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  p.on("response", (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()} for ${r.url()}`));
  p.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
}

function assertNoProblems() {
  assert.deepEqual(problems.splice(0), [], "the browser saw something it should not have");
}

const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const explorer = () => page.locator("#explorer");
const item = (name) => explorer().getByRole("button", { name, exact: true });
const crumbs = () => explorer().locator(".crumbs li").allInnerTexts();

async function open(...names) {
  for (const name of names) {
    await item(name).click();
    await explorer().locator(".crumb.current", { hasText: name }).waitFor();
  }
}

// ---------------------------------------------------------------------------------------------
// The recording service

let base;
let dayDir; // [client, module, id, year, month, day] of the generic client's data file
let genericFile, xssFile;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  assert.ok(fs.existsSync(serviceBin), `no service binary at ${serviceBin}; build it first`);
  // realpath: a trusted directory reached through a symbolic link would refuse every path.
  work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-browser-")));
  dataDir = path.join(work, "data");
  fs.mkdirSync(dataDir);
  fs.writeFileSync(path.join(dataDir, XSS_FILE), "harmless\n");

  mqttPort = await freePort();
  const mosquittoConf = path.join(work, "mosquitto.conf");
  const conf = [`listener ${mqttPort} 127.0.0.1`, "allow_anonymous true", "persistence false"];
  if (process.getuid?.() === 0) conf.push("user root");
  fs.writeFileSync(mosquittoConf, conf.join("\n") + "\n");
  const broker = start("mosquitto", "mosquitto", ["-c", mosquittoConf]);
  await Promise.race([waitFor("mosquitto", () => portAnswers(mqttPort)), broker.exitedEarly.then((w) => Promise.reject(new Error(w)))]);

  const webPort = await freePort();
  writeConfig(path.join(work, "recorder"), { webPort, publicPath: "", clients: true });
  base = await startService("quorvane", path.join(work, "recorder"), webPort);

  // Messages sent before a client has subscribed are lost, so keep sending until every
  // expected file exists; then wait until everything received has been written.
  let n = 0;
  await waitFor("the first data files", async () => {
    n++;
    await publish("browser/line1", [`${stamp()};temperature;${20 + n}`]);
    await publish("browser/press2", [vraxFrame("VX-200", "SN0042", n), vraxFrame(XSS_MODEL, XSS_SERIAL, n)]);
    const files = findFiles(dataDir);
    genericFile = files.find((f) => f.endsWith(".csv"));
    xssFile = files.find((f) => f.includes(XSS_MODEL) && f.endsWith(".jsonl"));
    return genericFile && xssFile && files.some((f) => f.includes("VX-200"));
  }, 30000);
  await publish("browser/line1", Array.from({ length: 20 }, (_, i) => `${stamp()};temperature;${i}`));
  let previous;
  await waitFor("received messages to be written", async () => {
    const now = await counts(base);
    const settled = now.written >= now.received && previous && previous.written === now.written;
    previous = now;
    if (!settled) await new Promise((r) => setTimeout(r, 300));
    return settled;
  });
  dayDir = path.relative(dataDir, path.dirname(genericFile)).split(path.sep);

  context = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
    executablePath: chromiumBin,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    acceptDownloads: true,
    locale: "en-US",
    viewport: { width: 1100, height: 760 },
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(15000);
  watch(page);
});

after(async () => {
  await context?.close().catch(() => {});
  for (const child of children.reverse()) child.kill("SIGTERM");
  await Promise.all(children.map((c) => (c.exitCode === null && c.signalCode === null ? new Promise((r) => c.once("exit", r)) : null)));
  if (work) {
    for (const name of ["recorder/quorvane.log", "prefixed/quorvane.log"]) {
      const log = path.join(work, name);
      if (fs.existsSync(log)) fs.copyFileSync(log, path.join(artifacts, name.replace("/", "-")));
    }
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// ---------------------------------------------------------------------------------------------
// The steps, in order: each one starts where the one before it left the page.

test("the home page shows the trusted directory as a card, styled", async () => {
  await page.goto(`${base}/`);
  const card = explorer().locator("button.card", { hasText: "Data" });
  await card.waitFor();
  assert.equal(await page.title(), "Recorded files · Quorvane");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).display), "flex", "app.css not applied");
  assert.deepEqual(await crumbs(), ["Home"]);
  await shot("1-home");
  assertNoProblems();
});

test("clicking through the card reaches the day directory, whose file downloads intact", async () => {
  await page.locator("button.card", { hasText: "Data" }).click();
  await explorer().locator(".crumb.current", { hasText: "Data" }).waitFor();
  await open(...dayDir);
  assert.deepEqual((await crumbs()).map((s) => s.replace(/^\//, "").trim()), ["Home", "Data", ...dayDir]);

  const name = path.basename(genericFile);
  const row = explorer().locator("li.entry", { hasText: name });
  const meta = await row.innerText();
  assert.match(meta, /\d{2}-\d{2}-\d{4} \d{2}:\d{2}/, "modification date shown");
  assert.match(meta, /\d+(\.\d\d)? (Bytes|Kb|Mb)/, "size shown");
  await shot("2-day-directory");
  await page.setViewportSize({ width: 390, height: 760 });
  await shot("2-day-directory-phone");
  await page.setViewportSize({ width: 1100, height: 760 });

  const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("link", { name: "Download" }).click()]);
  const saved = path.join(work, "downloaded.csv");
  await download.saveAs(saved);
  assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(genericFile)), "downloaded bytes differ from the file on disk");
  assertNoProblems();
});

test("the return button, the breadcrumb and the browser's back button go up", async () => {
  const [client, module, id, year, month, day] = dayDir;
  await explorer().getByRole("button", { name: "Up one level" }).click();
  await explorer().locator(".crumb.current", { hasText: month }).waitFor();
  assert.ok(await item(day).isVisible());

  await explorer().locator("button.crumb", { hasText: "Data" }).click();
  await explorer().locator(".crumb.current", { hasText: "Data" }).waitFor();
  for (const entry of [client, "press2", XSS_FILE]) assert.ok(await explorer().getByText(entry, { exact: true }).isVisible(), entry);

  await page.goBack();
  await explorer().locator(".crumb.current", { hasText: month }).waitFor();
  await page.reload(); // the location survives a reload
  await explorer().locator(".crumb.current", { hasText: month }).waitFor();
  assert.deepEqual((await crumbs()).slice(-4), [module, id, year, month]);

  await explorer().locator("button.crumb", { hasText: "Home" }).click();
  await explorer().locator("button.card", { hasText: "Data" }).waitFor();
  assertNoProblems();
});

test("names carrying HTML and JavaScript are shown as text and run nothing", async () => {
  await page.locator("button.card", { hasText: "Data" }).click();
  await explorer().locator(".crumb.current", { hasText: "Data" }).waitFor();
  assert.ok(await explorer().getByText(XSS_FILE, { exact: true }).isVisible());

  const rel = path.relative(dataDir, path.dirname(xssFile)).split(path.sep);
  await open(...rel);
  assert.deepEqual((await crumbs()).slice(2, 5).map((s) => s.trim()), ["press2", XSS_MODEL, XSS_SERIAL]);
  const name = path.basename(xssFile);
  const row = explorer().locator("li.entry", { hasText: name });
  await row.waitFor();
  await shot("3-html-names");

  const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("link", { name: "Download" }).click()]);
  const saved = path.join(work, "downloaded.jsonl");
  await download.saveAs(saved);
  assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(xssFile)), "downloaded bytes differ from the file on disk");

  assert.equal(await page.locator("img, svg").count(), 0, "markup from a name became an element");
  assertNoProblems();
});

test("the status page shows the counts and they rise while messages arrive", async () => {
  await page.goto(`${base}/status`);
  const count = (id) => page.locator(`#${id}`).getAttribute("data-count").then(Number);
  const received0 = await count("data-received");
  const written0 = await count("data-written");
  assert.ok(received0 > 0 && written0 > 0, "the counts of the messages recorded so far");
  assert.equal(await page.locator("#data-received").innerText(), received0.toLocaleString("en-US"));

  // No reload: the page polls by itself.
  await publish("browser/line1", Array.from({ length: 5 }, (_, i) => `${stamp()};pressure;${i}`));
  await page.waitForFunction(
    ([r, w]) => Number(document.getElementById("data-received").dataset.count) >= r + 5 && Number(document.getElementById("data-written").dataset.count) >= w + 5,
    [received0, written0],
    { timeout: 20000 },
  );
  await page.waitForFunction(() => Number(document.getElementById("rate-chart").dataset.points) >= 1);
  assert.notEqual(await page.locator("#rate-received").innerText(), "–");
  await shot("4-status");
  assertNoProblems();
});

// Behind a reverse proxy that serves the interface under /rec, every link, asset, API call and
// poll must carry the public path: a single miss shows up as a 404 from the proxy.
test("the pages work behind a public path prefix", async () => {
  const webPort = await freePort();
  writeConfig(path.join(work, "prefixed"), { webPort, publicPath: "/rec", clients: false });
  await startService("quorvane-prefixed", path.join(work, "prefixed"), webPort);

  const proxy = http.createServer((req, res) => {
    if (!req.url.startsWith("/rec/")) {
      res.writeHead(404).end("outside the public path\n");
      return;
    }
    const upstream = http.request({ host: "127.0.0.1", port: webPort, method: req.method, path: req.url.slice(4), headers: req.headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on("error", () => res.writeHead(502).end());
    req.pipe(upstream);
  });
  await new Promise((r) => proxy.listen(0, "127.0.0.1", r));
  const front = `http://127.0.0.1:${proxy.address().port}/rec`;
  try {
    await page.goto(`${front}/`);
    await page.locator("button.card", { hasText: "Data" }).click();
    await explorer().locator(".crumb.current", { hasText: "Data" }).waitFor();
    const row = explorer().locator("li.entry", { hasText: XSS_FILE });
    const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("link", { name: "Download" }).click()]);
    const saved = path.join(work, "downloaded.txt");
    await download.saveAs(saved);
    assert.equal(fs.readFileSync(saved, "utf8"), "harmless\n");
    await shot("5-public-path");

    await page.locator(".mainnav a", { hasText: "Status" }).click();
    await page.waitForURL(`${front}/status`);
    await page.waitForFunction(() => Number(document.getElementById("rate-chart").dataset.points) >= 1, null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.body.classList.contains("stale")), false, "the status poll failed");
    assertNoProblems();
  } finally {
    proxy.close();
  }
});
