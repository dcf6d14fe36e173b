// The administration page as an operator uses it: Debian's chromium against the built
// zolt-broker, one bootstrapped service for the whole file, the tests in order (the password
// change comes last because it ends the administrator's sessions).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  SCREENSHOT_DIR, apiRequestsDuring, cellTexts, closeBrowser, connectClient, dayText, signIn, startBroker, withBrowser,
} from "./harness.mjs";

const YESTERDAY = dayText(-1);
const THREE_DAYS_AGO = dayText(-3);
const at = (day, hhmm) => Date.parse(`${day}T${hhmm}:00Z`);

let broker;
before(async () => {
  broker = await startBroker({
    seedDays: {
      [YESTERDAY]: [
        { timestampMs: at(YESTERDAY, "08:00"), level: "INFO", target: "zolt_broker::seed", message: "yesterday early", fields: { client_id: "seed-a", username: "sa" } },
        // Enough rows that the day fills more than a screen.
        ...Array.from({ length: 40 }, (_, i) => ({ timestampMs: at(YESTERDAY, "08:30") + i, level: "DEBUG", target: "zolt_broker::seed", message: `filler ${i}`, fields: {} })),
        { timestampMs: at(YESTERDAY, "09:00"), level: "WARN", target: "zolt_broker::seed", message: "yesterday late", fields: { client_id: "seed-b", username: "sb", detail: "<b>bold</b>" } },
      ],
      [THREE_DAYS_AGO]: [
        { timestampMs: at(THREE_DAYS_AGO, "07:00"), level: "ERROR", target: "zolt_broker::seed", message: "three days ago", fields: { client_id: "seed-a", connection_id: "c-old" } },
      ],
    },
  });
});
after(async () => {
  await closeBrowser();
  if (broker) await broker.stop();
});

const heading = (page) => page.locator("#content h1").innerText();

// Waits until the sidebar marks `label` as the current page and the screen shows `title`.
async function onPage(page, label, title) {
  await page.locator("#nav button[aria-current=page]", { hasText: label }).waitFor();
  await page.locator("#content h1", { hasText: title }).waitFor();
}

test("sign-in: a wrong then a right password, reload keeps the session, deep links and the active page", () => withBrowser(async ({ page }) => {
  await page.goto(broker.url + "/");
  // The icon is inline, so the browser has no reason to ask for /favicon.ico (a request chromium
  // makes outside the page's own network events); it must load under the page's policy.
  const icon = await page.evaluate(async () => {
    const links = Array.from(document.querySelectorAll("link[rel~=icon]"), (link) => link.href);
    const image = new Image();
    image.src = links[0];
    await image.decode();
    return { links: links.map((href) => href.slice(0, 19)), width: image.naturalWidth };
  });
  assert.deepEqual(icon, { links: ["data:image/svg+xml,"], width: 32 });
  assert.equal(await page.locator(".banner").innerText(),
    "HTTP portal - use only on a private LAN or VPN. Configure HTTPS in Settings before wider access.");
  // No session yet: the restore fails silently.
  await page.waitForLoadState("networkidle");
  assert.equal(await page.locator("#login-error").innerText(), "");
  assert.ok(await page.locator("#app").isHidden());

  await page.fill("#login-form [name=password]", "not-the-password");
  await page.click("#login-form button[type=submit]");
  await page.locator("#login-error", { hasText: "Invalid administrator credentials" }).waitFor();
  assert.ok(await page.locator("#app").isHidden());

  await page.fill("#login-form [name=password]", broker.password);
  await page.click("#login-form button[type=submit]");
  await onPage(page, "Overview", "Broker overview");
  assert.deepEqual(await page.locator(".card .value").allInnerTexts(), ["1", "1", "HTTP"]);
  assert.ok(await page.locator("#login-view").isHidden());

  await page.reload();
  await onPage(page, "Overview", "Broker overview");
  assert.ok(await page.locator("#login-view").isHidden(), "the session was restored");

  await page.goto(broker.url + "/#services");
  await page.reload();
  await onPage(page, "Allowed services", "Allowed services");

  const sent = await apiRequestsDuring(page, () => page.click("#nav button[data-page=services]"));
  assert.equal(sent.length, 0, "clicking the active page sends nothing");
  const moved = await apiRequestsDuring(page, () => page.click("#nav button[data-page=audit]"));
  assert.deepEqual(moved.map((r) => new URL(r.url()).pathname), ["/api/v1/audit"]);
  assert.equal(new URL(page.url()).hash, "#audit");

  await page.goto(broker.url + "/#no-such-page");
  await page.reload();
  await onPage(page, "Overview", "Broker overview");

  await page.click("#sign-out");
  await page.locator("#login-form").waitFor();
  await page.reload();
  await page.waitForLoadState("networkidle");
  assert.ok(await page.locator("#app").isHidden(), "signed out stays signed out");
}));

const CRAFTED_ID = `<img src=x onerror="window.zoltXss=1">"q'`;

test("principals: a crafted client id is shown literally, the password is shown once and copied", () => withBrowser(async ({ page, context }) => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: broker.url });
  const dialogs = [];
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await signIn(page, broker);
  await page.goto(broker.url + "/#principals");
  await page.locator("#content h1", { hasText: "Principals" }).waitFor();

  await page.click("#create-principal");
  const form = page.locator("#principal-form");
  await form.locator("[name=clientId]").fill(CRAFTED_ID);
  await form.locator("[name=username]").fill("crafted");
  await form.locator("[name=publish]").fill("events/created\n   \nevents/updated\n");
  const [created] = await Promise.all([
    page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/v1/principals")),
    page.click("#principal-submit"),
  ]);
  const body = created.postDataJSON();
  assert.equal(body.clientId, CRAFTED_ID);
  assert.deepEqual(body.publish, ["events/created", "events/updated"]);
  assert.equal(body.maxPayloadBytes, null);
  assert.equal(body.principalKind, "client");
  assert.equal(created.headers()["content-type"], "application/json");
  assert.match(created.headers()["x-csrf-token"], /^[A-Za-z0-9_-]{43}$/);

  await page.locator("#principal-created").waitFor();
  assert.equal(await page.locator("#principal-title").innerText(), "Principal created");
  const password = await page.locator("#principal-password").innerText();
  assert.match(password, /^[A-Za-z0-9_-]{32}$/);
  await page.click("#copy-password");
  await page.locator("#copy-password", { hasText: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), password);
  await page.locator("#copy-password", { hasText: "Copy password" }).waitFor({ timeout: 4000 });

  await page.click("#principal-created [data-close]");
  assert.ok(await page.locator("#principal-dialog").isHidden());
  const row = page.locator("#content tbody tr", { hasText: "crafted" });
  await row.waitFor();
  assert.equal(await row.locator("td").first().innerText(), CRAFTED_ID);
  assert.equal(await page.locator("#content img").count(), 0);
  assert.equal(await page.evaluate(() => window.zoltXss), undefined);
  assert.equal(await page.locator("body").innerText().then((t) => t.includes(password)), false, "the password is gone once the dialog closes");

  // Reopening the dialog shows the form again, not the last password.
  await page.click("#create-principal");
  assert.ok(await page.locator("#principal-created").isHidden());
  assert.equal(await page.locator("#principal-password").isVisible(), false);
  await page.keyboard.press("Escape");
  assert.ok(await page.locator("#principal-dialog").isHidden());

  // The same name on the other screens, and texts no server of ours would send (a key is
  // base64url), cut for the key column before they reach the page.
  await page.route("**/api/v1/services", (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: JSON.stringify([{ serviceId: CRAFTED_ID, enabled: true, ed25519PublicKey: "&amp;<b>".repeat(5), policy: { permissions: ["<i>x</i>"], principalKinds: [] } }]),
  }));
  await page.goto(broker.url + "/#services");
  await page.locator("#content h1", { hasText: "Allowed services" }).waitFor();
  const cells = (await cellTexts(page, "#content tbody tr"))[0];
  assert.deepEqual(cells.slice(0, 5), [CRAFTED_ID, "<i>x</i>", "None", "Enabled", "&amp;<b>&amp;<b>&amp;<b>..."]);
  assert.equal(await page.locator("#content img, #content b, #content i").count(), 0);
  await page.unroute("**/api/v1/services");

  assert.deepEqual(dialogs, [], "no script ran");
  assert.equal(await page.evaluate(() => window.zoltXss), undefined);
}));

test("principals: one shared grant per subscribe filter, the refusal without filters, back to broadcast, Delete", () => withBrowser(async ({ page }) => {
  await signIn(page, broker);
  await page.goto(broker.url + "/#principals");
  await page.locator("#create-principal").waitFor();
  const form = page.locator("#principal-form");

  // Shared without subscribe filters: refused in the browser, nothing sent.
  await page.click("#create-principal");
  await form.locator("[name=clientId]").fill("worker-1");
  await form.locator("[name=username]").fill("worker");
  assert.ok(await page.locator("#share-group-row").isHidden());
  await form.locator("[name=deliveryMode]").selectOption("shared");
  assert.ok(await page.locator("#share-group-row").isVisible());
  await form.locator("[name=shareGroup]").fill("g1");
  const refused = await apiRequestsDuring(page, () => page.click("#principal-submit"));
  assert.deepEqual(refused.map((r) => r.method()), []);
  assert.equal(await page.locator("#principal-error").innerText(),
    "Add at least one subscription topic before using a shared delivery group");

  await form.locator("[name=principalKind]").selectOption("service");
  await form.locator("[name=maxPayloadBytes]").fill("65536");
  await form.locator("[name=subscribe]").fill("jobs/a\n \njobs/b\r\njobs/c");
  const [post] = await Promise.all([
    page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/v1/principals")),
    page.click("#principal-submit"),
  ]);
  const sent = post.postDataJSON();
  assert.deepEqual(sent.subscribe, ["jobs/a", "jobs/b", "jobs/c"]);
  assert.deepEqual(sent.deliveryGrants, ["jobs/a", "jobs/b", "jobs/c"].map((topicFilter) =>
    ({ topicFilter, deliveryMode: "shared", shareGroup: "g1" })));
  assert.equal(sent.maxPayloadBytes, 65536);
  assert.equal("deliveryMode" in sent || "shareGroup" in sent, false);
  await page.click("#principal-created [data-close]");

  const row = page.locator("#content tbody tr", { hasText: "worker-1" });
  await row.waitFor();
  assert.equal((await row.locator(".grant-note").allInnerTexts()).join("|"), "Shared group: g1|Shared group: g1|Shared group: g1");

  // Update: the dialog opens with the common grant; broadcast empties the group.
  await row.getByRole("button", { name: "Update" }).click();
  assert.equal(await page.locator("#principal-title").innerText(), "Update principal");
  assert.equal(await form.locator("[name=deliveryMode]").inputValue(), "shared");
  assert.equal(await form.locator("[name=shareGroup]").inputValue(), "g1");
  assert.equal(await form.locator("[name=principalKind]").inputValue(), "service");
  await form.locator("[name=deliveryMode]").selectOption("broadcast");
  assert.equal(await form.locator("[name=shareGroup]").inputValue(), "");
  await form.locator("[name=maxPayloadBytes]").fill("");
  const [put] = await Promise.all([
    page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/v1/principals")),
    page.click("#principal-submit"),
  ]);
  const update = put.postDataJSON();
  assert.deepEqual(update.deliveryGrants.map((g) => [g.deliveryMode, g.shareGroup]), [["broadcast", ""], ["broadcast", ""], ["broadcast", ""]]);
  assert.equal(update.maxPayloadBytes, null);
  assert.equal(update.enabled, true);
  await page.locator("#principal-dialog").waitFor({ state: "hidden" });
  await row.locator(".grant-note", { hasText: "Broadcast" }).first().waitFor();

  // Delete: a refused answer without `error` shows "Request failed"; Cancel keeps the row;
  // confirming removes it on the server.
  await page.route("**/api/v1/principals", (route) => route.request().method() === "DELETE"
    ? route.fulfill({ status: 500, contentType: "application/json", body: "{}" }) : route.fallback());
  await row.getByRole("button", { name: "Delete" }).click();
  assert.equal(await page.locator("#message-text").innerText(),
    "Delete principal worker-1 / worker? Its ACLs and delivery grants will also be removed.");
  await page.click("#message-ok");
  await page.locator("#message-text", { hasText: "Request failed" }).waitFor();
  await page.click("#message-ok");
  await page.unroute("**/api/v1/principals");

  await row.getByRole("button", { name: "Delete" }).click();
  const cancelled = await apiRequestsDuring(page, () => page.click("#message-cancel"));
  assert.equal(cancelled.length, 0);
  assert.equal(await row.count(), 1);

  await row.getByRole("button", { name: "Delete" }).click();
  const [del] = await Promise.all([
    page.waitForRequest((r) => r.method() === "DELETE"),
    page.click("#message-ok"),
  ]);
  assert.deepEqual(del.postDataJSON(), { clientId: "worker-1", username: "worker" });
  await row.waitFor({ state: "detached" });
  await page.reload();
  await page.locator("#content tbody tr", { hasText: "crafted" }).waitFor();
  assert.equal(await page.locator("#content tbody tr", { hasText: "worker-1" }).count(), 0);
}));

test("services: the browser-side checks, then a generated key downloaded as <id>-ed25519.pem in CRLF PEM", () => withBrowser(async ({ page }) => {
  await signIn(page, broker);
  await page.goto(broker.url + "/#services");
  await page.locator("#create-service").waitFor();
  assert.equal(await page.locator("#content td.empty").innerText(), "No allowed services have been created.");
  await page.click("#create-service");
  const form = page.locator("#service-form");
  assert.ok(await page.locator("#service-key-row").isHidden(), "no key field while generating");
  // What the store requires is marked, for sight and for assistive technology.
  for (const name of ["principalKinds", "clientIdPatterns", "usernamePatterns"]) {
    const label = form.locator(`label:has([name=${name}])`);
    assert.ok(await label.locator(".req").isVisible(), name);
    assert.equal(await form.locator(`[name=${name}]`).getAttribute("aria-required"), "true", name);
  }
  assert.ok(await form.locator("legend .req").isVisible(), "permissions");
  assert.ok(await form.locator("label:has([name=publishTopicPatterns]) .req").count() === 0, "optional stays unmarked");
  const groupsMark = form.locator("#share-groups-required");
  assert.ok(await groupsMark.isHidden(), "share groups optional without shared delivery");
  await form.getByRole("checkbox", { name: "Shared", exact: true }).check();
  assert.ok(await groupsMark.isVisible(), "share groups required with shared delivery");
  await form.getByRole("checkbox", { name: "Shared", exact: true }).uncheck();
  await form.locator("[name=serviceId]").fill("vantry-test");

  const refusals = [
    [async () => {}, "Select at least one management permission"],
    [() => form.getByLabel("List principals").check(), "Enter at least one principal kind"],
    [async () => {
      await form.locator("[name=principalKinds]").fill("device\n\n worker ");
      await form.locator("[name=generateKey]").uncheck();
      await form.locator("[name=ed25519PublicKey]").evaluate((input) => { input.required = false; });
    }, "An Ed25519 public key is required when not generating a key"],
  ];
  for (const [prepare, messageText] of refusals) {
    await prepare();
    const sent = await apiRequestsDuring(page, () => page.click("#service-submit"));
    assert.equal(sent.length, 0, messageText);
    assert.equal(await page.locator("#service-error").innerText(), messageText);
  }
  await form.locator("[name=generateKey]").check();
  assert.ok(await page.locator("#service-key-row").isHidden());
  await form.getByLabel("Provision principals").check();
  await form.getByRole("checkbox", { name: "Shared", exact: true }).check();
  // The store's own refusal reaches the dialog's error line, and nothing is downloaded.
  await page.click("#service-submit");
  await page.locator("#service-error", { hasText: "at least one client ID and username pattern is required" }).waitFor();
  assert.ok(await page.locator("#service-dialog").isVisible());
  await form.locator("[name=clientIdPatterns]").fill("tq-device-*");
  await form.locator("[name=usernamePatterns]").fill("device-*");
  await form.locator("[name=allowedShareGroups]").fill("audio-workers");

  const [download, request, response] = await Promise.all([
    page.waitForEvent("download"),
    page.waitForRequest((r) => r.url().endsWith("/api/v1/services/generate")),
    page.waitForResponse((r) => r.url().endsWith("/api/v1/services/generate")),
    page.click("#service-submit"),
  ]);
  const body = request.postDataJSON();
  assert.equal(body.ed25519PublicKey, "");
  assert.deepEqual(body.policy.permissions, ["principal.provision", "principal.list"]);
  assert.deepEqual(body.policy.principalKinds, ["device", "worker"]);
  assert.deepEqual(body.policy.allowedDeliveryModes, ["shared"]);
  assert.deepEqual(body.policy.allowedShareGroups, ["audio-workers"]);
  assert.equal(download.suggestedFilename(), "vantry-test-ed25519.pem");
  const pem = fs.readFileSync(await download.path(), "utf8");
  assert.match(pem, /^-----BEGIN PRIVATE KEY-----\r\n([A-Za-z0-9+/=]+\r\n)+-----END PRIVATE KEY-----\r\n$/);
  assert.equal(pem.replace(/\r\n/g, "").includes("\n"), false, "every line ends in CR LF");

  // The downloaded key is the private half of the key the service was saved with: PKCS#8 v2
  // (seed, then the public key); OpenSSL derives the public key from the seed alone.
  const { servicePublicKey } = await response.json();
  const der = Buffer.from(pem.replace(/-----[A-Z ]+-----|\r\n/g, ""), "base64");
  assert.equal(der.length, 83);
  assert.equal(der.subarray(0, 16).toString("hex"), "3051020101300506032b657004220420");
  const v1 = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), der.subarray(16, 48)]);
  const derived = crypto.createPublicKey(crypto.createPrivateKey({ key: v1, format: "der", type: "pkcs8" }))
    .export({ format: "der", type: "spki" }).subarray(-32);
  assert.equal(derived.toString("base64url"), servicePublicKey);
  assert.equal(der.subarray(51).toString("base64url"), servicePublicKey);

  await page.locator("#message-text", { hasText: "private key PEM was downloaded" }).waitFor();
  await page.click("#message-ok");
  const row = page.locator("#content tbody tr", { hasText: "vantry-test" });
  await row.waitFor();
  assert.deepEqual((await cellTexts(page, "#content tbody tr"))[0].slice(0, 5),
    ["vantry-test", "principal.provision\nprincipal.list", "device\nworker", "Enabled", servicePublicKey.slice(0, 24) + "..."]);

  // Update keeps the id read-only and asks for the key.
  await row.getByRole("button", { name: "Update" }).click();
  assert.equal(await form.locator("[name=serviceId]").getAttribute("readonly"), "");
  assert.ok(await page.locator("#service-generate-row").isHidden());
  assert.equal(await form.locator("[name=ed25519PublicKey]").inputValue(), servicePublicKey);
  assert.ok(await form.getByLabel("List principals").isChecked());
  assert.ok(!(await form.getByLabel("Update principals").isChecked()));
  await page.click("#service-form [data-close]");

  await row.getByRole("button", { name: "Delete" }).click();
  assert.equal(await page.locator("#message-text").innerText(),
    "Delete allowed service vantry-test? It will immediately lose management API access.");
  await page.click("#message-ok");
  await row.waitFor({ state: "detached" });
}));

test("connected clients: a live ZOLT client appears on the 10-second refresh, which stops on another page", () => withBrowser(async ({ page, context }) => {
  let client;
  try {
    // The page's own timers run on a clock that only the test moves.
    const start = Date.now();
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
    await signIn(page, broker);
    await page.goto(broker.url + "/#connections");
    await page.locator("#content h1", { hasText: "Connected clients" }).waitFor();
    assert.equal(await page.locator("#content td.empty").innerText(), "No authenticated ZOLT clients are currently connected.");

    client = await connectClient(broker, { clientId: "zolt-admin", username: "admin", password: broker.password, filters: ["telemetry/#", "alerts/#"] });
    const early = await apiRequestsDuring(page, () => page.clock.runFor(9000));
    assert.equal(early.length, 0, "nothing before 10 seconds");
    const refreshed = await apiRequestsDuring(page, () => page.clock.runFor(1000));
    assert.deepEqual(refreshed.map((r) => new URL(r.url()).pathname), ["/api/v1/connections"]);

    const row = page.locator("#content tbody tr", { hasText: client.connectionId });
    await row.waitFor();
    const [cells] = await cellTexts(page, "#content tbody tr");
    assert.equal(cells[0], "zolt-admin");
    assert.equal(cells[2], "administrator");
    assert.equal(cells[3], client.connectionId);
    assert.match(cells[4], /^127\.0\.0\.1:\d+$/);
    assert.deepEqual(cells.slice(5), ["Not bound", "ZOLT AES", "2"]);
    assert.equal(await page.locator("#active-sessions").innerText(), "1");

    const again = await apiRequestsDuring(page, () => page.clock.runFor(10000));
    assert.equal(again.length, 1, "and again 10 seconds later");

    await page.click("#nav button[data-page=dashboard]");
    await page.locator("#content h1", { hasText: "Broker overview" }).waitFor();
    const afterLeaving = await apiRequestsDuring(page, () => page.clock.runFor(35000));
    assert.equal(afterLeaving.length, 0, "the refresh stops when another page opens");
  } finally {
    if (client) await client.close();
  }
}));

test("settings: a save answered with restart required; a text that is not JSON is refused in place; the audit names the actor", () => withBrowser(async ({ page }) => {
  await signIn(page, broker);
  await page.goto(broker.url + "/#settings");
  const area = page.locator("#content textarea[name=settings]");
  await area.waitFor();
  const settings = JSON.parse(await area.inputValue());
  assert.equal(settings.encryption.static_private_key, null);

  await area.fill("{ not json");
  const none = await apiRequestsDuring(page, () => page.click("#content button[type=submit]"));
  assert.equal(none.length, 0);
  assert.match(await page.locator("#content .error").innerText(), /not valid JSON/);

  settings.limits.idle_timeout_seconds = 321;
  await area.fill(JSON.stringify(settings, null, 2));
  const [put] = await Promise.all([
    page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/v1/settings")),
    page.click("#content button[type=submit]"),
  ]);
  assert.equal(put.postDataJSON().limits.idle_timeout_seconds, 321);
  await page.locator("#message-text", { hasText: "Saved. Restart the ZOLT service to apply connectivity changes." }).waitFor();
  await page.click("#message-ok");
  assert.match(fs.readFileSync(broker.configPath, "utf8"), /^idle_timeout_seconds = 321$/m);

  await page.click("#nav button[data-page=audit]");
  await page.locator("#content h1", { hasText: "Audit history" }).waitFor();
  const rows = await cellTexts(page, "#content tbody tr");
  const saved = rows.find((cells) => cells[1] === "runtime_configuration_updated");
  assert.ok(saved, JSON.stringify(rows));
  assert.equal(saved[2], "portal:zolt-admin:admin");
  assert.equal(saved[3], "portal configuration saved");
  assert.match(saved[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(await page.locator("#content th").first().innerText(), "WHEN (UTC)");
  assert.ok(Math.abs(Date.parse(saved[0].replace(" ", "T") + "Z") - Date.now()) < 15 * 60000, "saved a moment ago, in UTC");
  assert.ok(rows.some((cells) => cells[2] === "portal:zolt-admin:admin" && /principal/.test(cells[1])), JSON.stringify(rows));
}));

test("logs: From and To swapped, filters in the query, older days loaded as the status line comes into view", () => withBrowser(async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 700 });
  await signIn(page, broker);
  const [first] = await Promise.all([
    page.waitForRequest((r) => r.url().includes("/api/v1/logs")),
    page.goto(broker.url + "/#logs"),
  ]);
  assert.equal(new URL(first.url()).search, "", "the first request leaves the day to the server");
  await page.locator("#content h1", { hasText: "Broker logs" }).waitFor();
  const today = dayText(0);
  const options = await page.locator("#content select[name=rangeStart] option").allInnerTexts();
  assert.deepEqual(options, [`${today} (today)`, YESTERDAY, THREE_DAYS_AGO]);
  assert.equal(await page.locator(".status-line").innerText(), "All selected days are loaded.");

  // From later than To is swapped; the newest day comes first, with trimmed, non-empty filters
  // only. Yesterday's answer is held back to read the status line while it loads.
  let releaseYesterday;
  const yesterdayHeld = new Promise((resolve) => { releaseYesterday = resolve; });
  const isYesterday = (url) => url.pathname === "/api/v1/logs" && url.searchParams.get("day") === YESTERDAY;
  await page.route(isYesterday, async (route) => { await yesterdayHeld; await route.fallback(); });
  await page.click("#content button[aria-expanded=false]");
  await page.locator("#content button[aria-expanded=true]").waitFor();
  await page.selectOption("#content select[name=rangeStart]", today);
  await page.selectOption("#content select[name=rangeEnd]", THREE_DAYS_AGO);
  await page.fill("#content input[name=client_id]", "  seed-a ");
  const olderRequest = page.waitForRequest((r) => isYesterday(new URL(r.url())));
  const [filtered] = await Promise.all([
    page.waitForRequest((r) => r.url().includes("/api/v1/logs?")),
    page.getByRole("button", { name: "Apply filters" }).click(),
  ]);
  assert.equal(new URL(filtered.url()).search, `?day=${today}&client_id=seed-a`);
  const older = await olderRequest;
  assert.equal(new URL(older.url()).search, `?day=${YESTERDAY}&client_id=seed-a`);
  assert.equal(await page.locator(".status-line").innerText(), "Scroll to load 2 older selected days.");
  assert.equal(await page.locator("#content td.empty").innerText(), "No matching broker logs were found for this day.");
  releaseYesterday();
  await page.unroute(isYesterday);

  await page.locator(".status-line", { hasText: "All selected days are loaded." }).waitFor();
  assert.equal(await page.locator("#content select[name=rangeStart]").inputValue(), THREE_DAYS_AGO);
  assert.equal(await page.locator("#content select[name=rangeEnd]").inputValue(), today);
  const rows = await cellTexts(page, "#content tbody tr.log-entry");
  assert.deepEqual(rows.map((cells) => cells.slice(1, 5)), [["INFO", "seed-a", "\u2014", "sa"], ["ERROR", "seed-a", "c-old", "\u2014"]]);
  // UTC, as the header says, whatever the browser's own zone.
  assert.equal(await page.locator("#content th").first().innerText(), "TIME (UTC)");
  assert.deepEqual(rows.map((cells) => cells[0]), [`${YESTERDAY} 08:00:00`, `${THREE_DAYS_AGO} 07:00:00`]);
  assert.equal(await page.locator("#content tbody .badge.red").count(), 1);

  // A long day keeps the status line out of view: the older day waits for the scroll.
  await page.getByRole("button", { name: "Clear filters" }).click();
  await page.waitForFunction(() => document.querySelector("#content input[name=client_id]")?.value === "");
  await page.selectOption("#content select[name=rangeStart]", YESTERDAY);
  await page.selectOption("#content select[name=rangeEnd]", THREE_DAYS_AGO);
  await page.getByRole("button", { name: "Apply filters" }).click();
  await page.locator("#content tbody tr.log-details", { hasText: "filler 39" }).waitFor({ state: "attached" });
  const status = page.locator(".status-line");
  assert.equal(await status.innerText(), "Scroll to load 1 older selected day.");
  await page.waitForTimeout(500);
  assert.equal(await page.locator("#content tbody tr.log-entry", { hasText: "c-old" }).count(), 0);
  await status.scrollIntoViewIfNeeded();
  await page.locator("#content tbody tr.log-entry", { hasText: "c-old" }).waitFor();
  await page.locator(".status-line", { hasText: "All selected days are loaded." }).waitFor();
  const order = (await cellTexts(page, "#content tbody tr.log-entry")).map((cells) => cells[1]);
  assert.deepEqual([order[0], order.at(-1), order.length], ["WARN", "ERROR", 43], "newest first, the older day after");

  const warn = page.locator("#content tbody tr.log-entry", { hasText: "WARN" });
  const warnDetails = warn.locator("xpath=following-sibling::tr[1]");
  assert.ok(await warnDetails.isHidden());
  await warn.locator("summary").click();
  assert.match(await warnDetails.locator("dl").innerText(), /Event:\s+yesterday late[\s\S]*Target:\s+zolt_broker::seed[\s\S]*detail:\s+<b>bold<\/b>/);
  assert.equal(await page.locator("#content tbody b").count(), 0);
  assert.equal(await warn.locator(".badge.amber").count(), 1);
}));

// Writes through the API itself, as the management API or an older page would.
const apiWrite = (page, method, path, body) => page.evaluate(async ([method, path, body]) => {
  const me = await (await fetch("/api/v1/me")).json();
  const answer = await fetch(path, {
    method, headers: { "Content-Type": "application/json", "X-CSRF-Token": me.csrfToken }, body: JSON.stringify(body),
  });
  return answer.status;
}, [method, path, body]);
const listedPrincipal = (page, clientId) => page.evaluate(async (id) =>
  (await (await fetch("/api/v1/principals")).json()).find((p) => p.clientId === id), clientId);

// Scrolls the open dialog to its end, closes it with Cancel, and runs `reopen`; the dialog must
// then show its title at the top.
async function assertReopensAtTop(page, dialogId, reopen) {
  const panel = page.locator(`#${dialogId} .dialog`);
  const scrolled = await panel.evaluate((el) => { el.scrollTop = el.scrollHeight; return el.scrollTop; });
  assert.ok(scrolled > 0, "the dialog is taller than the window here");
  await page.click(`#${dialogId} [data-close]`);
  await reopen();
  assert.equal(await panel.evaluate((el) => el.scrollTop), 0);
  const title = await page.locator(`#${dialogId} h2`).boundingBox();
  assert.ok(title.y >= 0 && title.y + title.height <= page.viewportSize().height, "the title is in view");
}

for (const width of [1280, 600]) {
  test(`principal dialog at ${width} px: a stored kind survives Update, Enabled unchecked disables, the identity is read-only, a bad Max payload is refused at the field, dialogs open at their top`, () => withBrowser(async ({ page }) => {
    await signIn(page, broker);
    assert.equal(await apiWrite(page, "POST", "/api/v1/principals",
      { clientId: `worker-${width}`, username: "w", principalKind: "worker", subscribe: ["jobs/#"] }), 201);
    await page.goto(broker.url + "/#principals");
    await page.locator("#create-principal").waitFor();
    const form = page.locator("#principal-form");
    const payload = form.locator("[name=maxPayloadBytes]");
    const fieldError = page.locator("#max-payload-error");

    await page.click("#create-principal");
    await form.locator("[name=clientId]").fill(`off-${width}`);
    await form.locator("[name=username]").fill("off");
    await form.locator("[name=enabled]").uncheck();
    // Each of these would reach the server as "no limit".
    for (const typo of ["99999999999999999999999", "-1", "1.5", "1e3", "64k", "9007199254740992"]) {
      await payload.fill(typo);
      const sent = await apiRequestsDuring(page, () => page.click("#principal-submit"), 100);
      assert.equal(sent.length, 0, typo);
      assert.match(await fieldError.innerText(), /^Enter a whole number of bytes from 0 to 9007199254740991, or leave it empty/, typo);
      assert.ok(await fieldError.isVisible(), typo);
      assert.equal(await payload.getAttribute("aria-invalid"), "true", typo);
      assert.equal(await page.locator("#principal-error").innerText(), "");
    }
    await payload.fill(" 9007199254740991 ");
    assert.equal(await fieldError.innerText(), "", "typing clears the message");
    const [post] = await Promise.all([
      page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/v1/principals")),
      page.click("#principal-submit"),
    ]);
    assert.equal(post.postDataJSON().enabled, false);
    assert.equal(post.postDataJSON().maxPayloadBytes, 9007199254740991);
    await page.locator("#principal-created").waitFor();
    await page.click("#principal-created [data-close]");
    const off = page.locator("#content tbody tr", { hasText: `off-${width}` });
    await off.locator(".badge", { hasText: "Disabled" }).waitFor();
    assert.equal((await listedPrincipal(page, `off-${width}`)).enabled, false);

    const worker = page.locator("#content tbody tr", { hasText: `worker-${width}` });
    await worker.getByRole("button", { name: "Update" }).click();
    assert.equal(await form.locator("[name=principalKind]").inputValue(), "worker");
    for (const name of ["clientId", "username"]) {
      const field = form.locator(`[name=${name}]`);
      assert.equal(await field.getAttribute("readonly"), "", name);
      const before = await field.inputValue();
      await field.focus();
      await page.keyboard.type("x");
      assert.equal(await field.inputValue(), before, name);
    }
    const [put] = await Promise.all([
      page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/v1/principals")),
      page.click("#principal-submit"),
    ]);
    assert.deepEqual([put.postDataJSON().clientId, put.postDataJSON().principalKind], [`worker-${width}`, "worker"]);
    await page.locator("#principal-dialog").waitFor({ state: "hidden" });
    assert.equal((await listedPrincipal(page, `worker-${width}`)).principalKind, "worker");
    // The stored kind was offered for that principal only.
    await page.click("#create-principal");
    assert.deepEqual(await form.locator("[name=principalKind] option").evaluateAll((options) => options.map((o) => o.value)),
      ["client", "service", "device", "administrator"]);
    assert.equal(await form.locator("[name=clientId]").getAttribute("readonly"), null, "editable when creating");
    await page.keyboard.press("Escape");

    await page.setViewportSize({ width, height: 480 });
    await worker.getByRole("button", { name: "Update" }).click();
    await assertReopensAtTop(page, "principal-dialog", () => off.getByRole("button", { name: "Update" }).click());
    assert.ok(await page.locator("#principal-lead").isVisible());
    await page.keyboard.press("Escape");
    await page.goto(broker.url + "/#services");
    await page.click("#create-service");
    await assertReopensAtTop(page, "service-dialog", () => page.click("#create-service"));
    await page.keyboard.press("Escape");
  }));
}

const SCREENS = [
  ["dashboard", "Broker overview"], ["principals", "Principals"], ["connections", "Connected clients"],
  ["services", "Allowed services"], ["settings", "Broker settings"], ["audit", "Audit history"], ["logs", "Broker logs"],
];

// Where the content area's tables, row actions and navigation entries lie, in the page.
function measureLayout() {
  const content = document.querySelector("#content");
  const box = content.getBoundingClientRect();
  const style = getComputedStyle(content);
  const inner = { left: box.left + parseFloat(style.paddingLeft), right: box.right - parseFloat(style.paddingRight) };
  const within = (r, outer) => r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5;
  const tables = Array.from(content.querySelectorAll(".table-frame"), (frame) => {
    const rect = frame.getBoundingClientRect();
    return {
      overflow: frame.scrollWidth - frame.clientWidth,
      inContent: within(rect, inner),
      cutHeaders: Array.from(frame.querySelectorAll("th"), (th) => th.scrollWidth > th.clientWidth ? th.textContent : null).filter(Boolean),
      actionsOutside: Array.from(frame.querySelectorAll("tbody button, tbody summary"))
        .filter((control) => !within(control.getBoundingClientRect(), { left: Math.max(rect.left, 0), right: Math.min(rect.right, innerWidth) }))
        .map((control) => control.textContent),
    };
  });
  const nav = document.querySelector("#nav");
  const navBox = nav.getBoundingClientRect();
  const navOutside = Array.from(nav.querySelectorAll("button"))
    .filter((b) => { const r = b.getBoundingClientRect(); return r.width === 0 || !within(r, { left: Math.max(navBox.left, 0), right: Math.min(navBox.right, innerWidth) }); })
    .map((b) => b.textContent);
  return { tables, navOutside, navScrolls: nav.scrollWidth > nav.clientWidth, pageScrollsSideways: document.documentElement.scrollWidth > innerWidth };
}

test("every screen at 1280 and 600 px: screenshots; tables within the content area, headers whole, row actions in view; every navigation entry in view; log details across the row; the Overview names the transport it runs", () => withBrowser(async ({ page }) => {
  let client;
  try {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await signIn(page, broker);
    // Long values on every screen: topic filters, identities, a service's id and patterns.
    assert.equal(await apiWrite(page, "POST", "/api/v1/principals", {
      clientId: "sensor-with-a-rather-long-client-identifier-0042", username: "telemetry-uploader-for-building-7",
      principalKind: "device", publish: ["devices/" + "a-very-long-topic-segment/".repeat(6) + "#"],
      subscribe: ["commands/" + "x".repeat(90) + "/#"],
    }), 201);
    assert.equal(await apiWrite(page, "POST", "/api/v1/services/generate", {
      serviceId: "analytics-export-service-with-a-long-identifier", enabled: true,
      policy: { permissions: ["principal.list", "principal.update"], principalKinds: ["device", "worker"],
        clientIdPatterns: ["sensor-with-a-rather-long-client-identifier-*"], usernamePatterns: ["telemetry-*"] },
    }), 201);
    client = await connectClient(broker, { clientId: "zolt-admin", username: "admin", password: broker.password, filters: ["telemetry/#"] });

    for (const width of [1280, 600]) {
      await page.setViewportSize({ width, height: 860 });
      for (const [hash, title] of SCREENS) {
        await page.goto(`${broker.url}/#${hash}`);
        await page.locator("#content h1", { hasText: title }).waitFor();
        if (hash === "connections") await page.locator("#content tbody tr", { hasText: client.connectionId }).waitFor();
        if (hash === "logs") {
          // An entry with a peer address, whose details must read as one line, not a column.
          const details = page.locator("#content tr.log-details", { hasText: "remote:" }).first();
          await details.locator("xpath=preceding-sibling::tr[1]").locator("summary").click();
          await details.waitFor();
          const shape = await details.evaluate((row) => {
            const dd = Array.from(row.querySelectorAll("dt")).find((dt) => dt.textContent === "remote:").nextElementSibling;
            const entry = row.previousElementSibling;
            const summary = entry.querySelector("summary");
            const padding = parseFloat(getComputedStyle(entry).paddingLeft) + parseFloat(getComputedStyle(entry).paddingRight);
            return {
              rowWidth: row.cells[0].getBoundingClientRect().width,
              entryWidth: entry.clientWidth - padding,
              ddLines: dd.getBoundingClientRect().height / parseFloat(getComputedStyle(dd).lineHeight),
              summaryLines: summary.getBoundingClientRect().height / parseFloat(getComputedStyle(summary).lineHeight),
            };
          });
          assert.ok(shape.rowWidth >= shape.entryWidth - 2, `details span the row at ${width}: ${JSON.stringify(shape)}`);
          assert.ok(shape.ddLines < 1.5 && shape.summaryLines < 1.5, `one line each at ${width}: ${JSON.stringify(shape)}`);
        }
        const file = path.join(SCREENSHOT_DIR, `${hash}-${width}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 10000);

        const layout = await page.evaluate(measureLayout);
        const where = `${hash} at ${width}: ${JSON.stringify(layout)}`;
        assert.equal(layout.pageScrollsSideways, false, where);
        assert.deepEqual(layout.navOutside, [], where);
        assert.equal(layout.navScrolls, false, where);
        for (const table of layout.tables) {
          assert.ok(table.overflow <= 0 && table.inContent, where);
          assert.deepEqual(table.actionsOutside, [], where);
          if (width === 1280) assert.deepEqual(table.cutHeaders, [], where);
        }
        if (["principals", "connections", "services", "audit", "logs"].includes(hash)) assert.ok(layout.tables.length === 1, where);
      }
      const sidebarWidth = await page.locator(".sidebar").evaluate((el) => el.getBoundingClientRect().width);
      if (width === 1280) assert.equal(sidebarWidth, 220);
      else assert.ok(sidebarWidth > 500, "narrow: the sidebar becomes a bar across the top");

      // The suite's broker runs AES-only with TLS off, and its portal plain HTTP.
      await page.goto(`${broker.url}/#dashboard`);
      await page.locator("#content h1", { hasText: "Broker overview" }).waitFor();
      const panel = await page.locator("#transport-panel").innerText();
      assert.match(panel, /ZOLT AES-only mode \(TLS off\) is active\./);
      assert.doesNotMatch(panel, /TLS \+|TLS is active|certificate/);
      assert.equal(await page.locator(".card").nth(2).innerText(), "PORTAL\nHTTP\nPrivate-network setup only");
    }
  } finally {
    if (client) await client.close();
  }
}));

test("password change: short passwords refused in the browser, a mismatch by the server, then sign-out and the new password", () => withBrowser(async ({ page }) => {
  await signIn(page, broker);
  await onPage(page, "Overview", "Broker overview");
  await page.click("#open-password");
  const form = page.locator("#password-form");
  assert.equal(await page.evaluate(() => document.activeElement.name), "currentPassword");
  await form.locator("[name=currentPassword]").fill(broker.password);
  await form.locator("[name=newPassword]").fill("short");
  await form.locator("[name=confirmPassword]").fill("short");
  const none = await apiRequestsDuring(page, () => page.click("#password-submit"));
  assert.equal(none.length, 0, "fewer than 12 characters never leave the browser");

  await form.locator("[name=newPassword]").fill("a-new-password-1");
  await form.locator("[name=confirmPassword]").fill("a-new-password-2");
  await page.click("#password-submit");
  await page.locator("#password-error", { hasText: "New passwords do not match" }).waitFor();
  assert.equal(await page.locator("#password-submit").innerText(), "Change password");

  await form.locator("[name=confirmPassword]").fill("a-new-password-1");
  await page.click("#password-submit");
  await page.locator("#login-notice", { hasText: "Password changed. Sign in with your new password." }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.ok(await page.locator("#app").isHidden(), "the session ended");

  await page.fill("#login-form [name=password]", broker.password);
  await page.click("#login-form button[type=submit]");
  await page.locator("#login-error", { hasText: "Invalid administrator credentials" }).waitFor();
  assert.equal(await page.locator("#login-notice").innerText(), "", "the notice gives way to the refusal");
  await page.fill("#login-form [name=password]", "a-new-password-1");
  await page.click("#login-form button[type=submit]");
  await onPage(page, "Overview", "Broker overview");
  await page.reload();
  await onPage(page, "Overview", "Broker overview");
  await page.click("#sign-out");
  await page.locator("#login-form").waitFor();
  assert.equal(await page.locator("#login-notice").innerText(), "", "shown once, after the change only");
}));
