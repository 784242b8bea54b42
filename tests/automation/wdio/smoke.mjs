// The page test of test_webdriver.py written with WebdriverIO: drives the
// automation preview through WebKitWebDriver and prints what it saw as JSON.
//   node smoke.mjs <webdriverio folder> <driver port> <program> <page folder>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [folder, port, binary, page] = process.argv.slice(2);
// webdriverio is installed in the cache (scripts/webdriverio), not beside this file.
const installed = join(folder, "node_modules", "webdriverio");
const entry = JSON.parse(readFileSync(join(installed, "package.json"), "utf8")).exports["."].import;
const { remote } = await import(pathToFileURL(join(installed, entry)).href);

const browser = await remote({
  hostname: "127.0.0.1",
  port: Number(port),
  path: "/",
  logLevel: "warn",
  capabilities: {
    browserName: "tivax-preview",
    // WebdriverIO 9 asks for a BiDi session by default, which WebKitWebDriver does not offer here.
    "wdio:enforceWebDriverClassic": true,
    "webkitgtk:browserOptions": { binary, args: ["--automation", "--page-dir", page] },
  },
});
const seen = {};
try {
  await browser.url("tivax://app/");
  seen.title = await browser.getTitle();
  await browser.$("#name").setValue("Grace");
  await browser.$("button#greet").click();
  seen.greeting = await browser.$("//p[@id='greeting']").getText();
  seen.bridge = await browser.execute(() => typeof window.tivax.get_user_folder);
  seen.token = await browser.executeAsync((done) => {
    window.tivax.py_set_token("wdio").then(() => window.tivax.py_get_token()).then(done, (error) => done(String(error)));
  });
  seen.screenshot = (await browser.takeScreenshot()).slice(0, 8);
  await browser.$("#warn").click();
  await browser.waitUntil(async () => {
    try {
      seen.alert = await browser.getAlertText();
      return true;
    } catch {
      return false;
    }
  }, { timeout: 10000 });
  await browser.acceptAlert();
  seen.answer = await browser.$("#answer").getText();
} finally {
  await browser.deleteSession();
}
console.log(JSON.stringify(seen));
