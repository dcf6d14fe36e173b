// The browser suite's fixtures: a bootstrapped zolt-broker serving its portal on 127.0.0.1, the
// Debian chromium driven through playwright-core with an empty profile, and a live ZOLT client.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const BROKER = process.env.ZOLT_BROKER;
const CONNECT = process.env.ZOLT_TEST_CONNECT;
const CHROMIUM = process.env.ZOLT_CHROMIUM || "/usr/bin/chromium";
export const SCREENSHOT_DIR = process.env.ZOLT_SCREENSHOT_DIR || path.join(os.tmpdir(), "zolt-portal-screenshots");

if (!BROKER || !CONNECT) {
  throw new Error("set ZOLT_BROKER and ZOLT_TEST_CONNECT to the built zolt-broker and zolt-test-connect");
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export function dayText(offsetDays) {
  return new Date(Date.now() + offsetDays * 86400000).toISOString().slice(0, 10);
}

// One process for the whole suite: bootstrap a temporary data directory, bind everything to
// loopback ports that were free a moment ago, write `seedDays` as retained day files, serve.
export async function startBroker({ seedDays = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "zolt-browser-"));
  const data = path.join(root, "data");
  const bootstrap = execFileSync(BROKER, ["bootstrap", "--data-dir", data], { encoding: "utf8" });
  const password = /Admin password \(shown once\): (\S+)/.exec(bootstrap)[1];
  const tcpPort = await freePort();
  const portalPort = await freePort();
  const configPath = path.join(data, "zolt.toml");
  let config = fs.readFileSync(configPath, "utf8");
  config = config.replace(/^(tcp_bind|udp_bind) = ".*"$/gm, `$1 = "127.0.0.1:${tcpPort}"`);
  config = config.replace(/(\n\[portal\]\n)enabled = \w+\nbind = ".*"/, `$1enabled = true\nbind = "127.0.0.1:${portalPort}"`);
  fs.writeFileSync(configPath, config);

  const logDir = JSON.parse(/\n\[logging\]\ndirectory = (".*")/.exec(config)[1]);
  fs.mkdirSync(logDir, { recursive: true });
  for (const [day, entries] of Object.entries(seedDays)) {
    const lines = entries.map((e) => JSON.stringify({ timestampMs: e.timestampMs, level: e.level, target: e.target, message: e.message, fields: e.fields }));
    fs.writeFileSync(path.join(logDir, `broker-${day}.ndjson`), lines.join("\n") + "\n");
  }

  const env = { ...process.env, NO_COLOR: "1" };
  delete env.ZOLT_LOG;
  const child = spawn(BROKER, ["serve", "--data-dir", data], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on("exit", resolve));

  const deadline = Date.now() + 20000;
  while (!/ZOLT broker started/.test(output) || !/ZOLT_AES_ONLY_PUBLIC_KEY=\S+/.test(output)) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error("zolt-broker serve did not start:\n" + output);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    url: `http://127.0.0.1:${portalPort}`,
    tcpPort,
    password,
    configPath,
    logDir,
    publicKey: /ZOLT_AES_ONLY_PUBLIC_KEY=([A-Za-z0-9_-]+)/.exec(output)[1],
    output: () => output,
    async stop() {
      child.kill("SIGINT");
      await exited;
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// One chromium for the whole suite; each test gets a context of its own (its own cookies, storage
// and page clock). Playwright starts chromium with a new, empty --user-data-dir. The context's
// zone is far from UTC, so a time shown in the browser's local zone cannot pass for UTC.
let browser;
export async function launchBrowser({ width = 1280, height = 900 } = {}) {
  browser ??= await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({
    viewport: { width, height }, acceptDownloads: true, timezoneId: "Pacific/Chatham",
  });
  // The page's policy reports what it blocks through this event; the console carries it out.
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`securitypolicyviolation: ${event.violatedDirective} blocked ${event.blockedURI || "inline"}`);
    });
  });
  const page = await context.newPage();
  const problems = [];
  const requestedPaths = [];
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // An API refusal (a wrong password, a refused delete) is an answer the page shows, which
    // chromium also logs as a failed resource; anything else is a fault of the page.
    const from = message.location().url || "";
    const isApiAnswer = /^Failed to load resource: the server responded with a status of \d+/.test(message.text()) &&
      from.startsWith("http") && new URL(from).pathname.startsWith("/api/");
    if (!isApiAnswer) problems.push("console error: " + message.text() + (from ? ` (${from})` : ""));
  });
  page.on("request", (request) => {
    if (request.url().startsWith("http")) requestedPaths.push(new URL(request.url()).pathname);
  });
  page.on("requestfailed", (request) => {
    if (!request.url().startsWith("http")) return;
    const error = request.failure()?.errorText;
    // A reload or sign-out abandons the API calls still in flight; the page never sees them.
    if (error === "net::ERR_ABORTED" && new URL(request.url()).pathname.startsWith("/api/")) return;
    problems.push(`request failed: ${request.url()} ${error}`);
  });
  page.on("response", (response) => {
    const url = new URL(response.url());
    if (response.status() >= 400 && !url.pathname.startsWith("/api/")) problems.push(`${response.status()} for ${url.pathname}`);
  });
  return { context, page, problems, requestedPaths, close: () => context.close() };
}

// Runs `body` with a fresh context and page and closes it; then fails on any script error,
// console error, blocked script or style, or failed page resource seen meanwhile.
export async function withBrowser(body, options) {
  const session = await launchBrowser(options);
  try {
    await body(session);
  } finally {
    await session.close();
  }
  assert.deepEqual(session.problems, [], "no script error, policy violation or failed page resource");
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
}

export async function signIn(page, broker, password = broker.password) {
  await page.goto(broker.url + "/");
  await page.locator("#login-form").waitFor();
  await page.fill("#login-form [name=password]", password);
  await page.click("#login-form button[type=submit]");
  await page.locator("#app").waitFor();
}

// Requests the page makes to the API while `action` runs, plus `settleMs` afterwards.
export async function apiRequestsDuring(page, action, settleMs = 300) {
  const seen = [];
  const listener = (request) => { if (new URL(request.url()).pathname.startsWith("/api/")) seen.push(request); };
  page.on("request", listener);
  try {
    await action();
    await page.waitForTimeout(settleMs);
  } finally {
    page.off("request", listener);
  }
  return seen;
}

export const cellTexts = (page, selector) =>
  page.locator(selector).evaluateAll((rows) => rows.map((row) => Array.from(row.cells, (cell) => cell.innerText.trim())));

// A ZOLT/1 client that stays connected until close(); resolves once it has authenticated and
// subscribed.
export async function connectClient(broker, { clientId, username, password, filters = [] }) {
  const child = spawn(CONNECT, [String(broker.tcpPort), broker.publicKey, clientId, username, ...filters], {
    env: { ...process.env, ZOLT_TEST_PASSWORD: password },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (chunk) => { out += chunk; });
  child.stderr.on("data", (chunk) => { err += chunk; });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const deadline = Date.now() + 10000;
  while (!/connected (\S+)/.test(out)) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error("zolt-test-connect failed: " + err);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    connectionId: /connected (\S+)/.exec(out)[1],
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}
