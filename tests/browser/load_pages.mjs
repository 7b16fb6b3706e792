// Loads pages in headless Chromium, driven through Playwright, and reports what the browser measured.
//
//   node load_pages.mjs --chromium /usr/bin/chromium --timeout-ms 10000 [--cookie NAME=VALUE] 1=URL 2=URL
//
// A cookie given is set for the first load's origin before anything loads (a player who has logged in).
// Each load "TAB=URL" navigates tab TAB (1, 2, ...; a new tab is opened the first time its number comes
// up, the earlier tabs stay open) to URL and waits for its load event. For each load one JSON line goes
// to standard output:
//   {"tab":1,"url":"...","ok":true,"loadMs":123.4,"wallMs":150,"resources":[{"name","status","ms"}],
//    "report":<window.subresourceReport of the page, or null>}
// where loadMs is the navigation's loadEventEnd in the browser's own timing and resources are the page's
// Resource Timing entries. A load that fails or times out gives {"ok":false,"error":"...","wallMs":...}
// and ends the run (later loads would only wait behind it). The browser runs with a new empty profile
// that is removed at the end, and is never downloaded: the Chromium given is used.
// Exit status 0 once the browser ran (whatever the loads gave), 2 for bad arguments or a browser that
// did not start.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

function parseArguments(argv) {
  const options = { chromium: "", timeoutMs: 10000, cookies: [], loads: [] };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--chromium") options.chromium = argv[++i];
    else if (argv[i] === "--timeout-ms") options.timeoutMs = Number(argv[++i]);
    else if (argv[i] === "--cookie") {
      const [name, ...value] = argv[++i].split("=");
      options.cookies.push({ name, value: value.join("=") });
    } else {
      const match = /^([0-9]+)=(.+)$/.exec(argv[i]);
      if (!match) throw new Error(`not a TAB=URL load: ${argv[i]}`);
      options.loads.push({ tab: Number(match[1]), url: match[2] });
    }
  }
  if (!options.chromium || options.loads.length === 0) throw new Error("need --chromium and a load");
  return options;
}

// The flags this machine needs: no GPU, no QUIC, nothing in the background, no proxy of the system's.
function chromiumFlags() {
  return [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-proxy-server",
  ];
}

// What the browser measured for the page now loaded in the tab.
function measure(page) {
  return page.evaluate(() => {
    const navigation = performance.getEntriesByType("navigation")[0];
    const resources = performance.getEntriesByType("resource").map((entry) => ({
      name: entry.name,
      status: entry.responseStatus,
      ms: entry.responseEnd - entry.startTime,
    }));
    return { loadMs: navigation.loadEventEnd, resources, report: window.subresourceReport ?? null };
  });
}

async function load(context, tabs, { tab, url }, timeoutMs) {
  if (!tabs.has(tab)) tabs.set(tab, await context.newPage());
  const page = tabs.get(tab);
  const started = Date.now();
  try {
    await page.goto(url, { waitUntil: "load", timeout: timeoutMs });
    // loadEventEnd is set once the load handlers have returned.
    await page.waitForFunction(() => performance.getEntriesByType("navigation")[0].loadEventEnd > 0, null, {
      timeout: timeoutMs,
    });
    return { tab, url, ok: true, wallMs: Date.now() - started, ...(await measure(page)) };
  } catch (error) {
    // Playwright's messages hold terminal colour codes; the report is read as plain text.
    const message = String(error.message ?? error).replace(/\u001b\[[0-9;]*m/g, "");
    return { tab, url, ok: false, wallMs: Date.now() - started, error: message };
  }
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    console.error(`load_pages: ${error.message}`);
    return 2;
  }
  const profile = mkdtempSync(join(tmpdir(), "tarnwick-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: options.chromium,
      headless: true,
      // Chromium's sandbox does not run as root; anyone else keeps it.
      chromiumSandbox: process.getuid() !== 0,
      args: chromiumFlags(),
      timeout: 30000,
    });
  } catch (error) {
    console.error(`load_pages: Chromium did not start: ${error.message}`);
    rmSync(profile, { recursive: true, force: true });
    return 2;
  }
  try {
    // A persistent context opens with one empty tab: it is tab 1.
    const tabs = new Map([[1, context.pages()[0] ?? (await context.newPage())]]);
    const origin = new URL(options.loads[0].url).origin;
    await context.addCookies(options.cookies.map((cookie) => ({ ...cookie, url: origin })));
    for (const entry of options.loads) {
      const result = await load(context, tabs, entry, options.timeoutMs);
      console.log(JSON.stringify(result));
      if (!result.ok) break;
    }
  } finally {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  }
  return 0;
}

process.exitCode = await main();
