// The app launcher: the device's apps from "/apps" (every 3 s) and its cloud connection from "/state" (at load and
// every 5 minutes).

const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 300000;
const NO_ICON = "none";
const STATE_TEXT = { online: "Online", offline: "Offline" };

const deviceName = document.getElementById("device-name");
const badge = document.getElementById("cloud-badge");
const badgeText = document.getElementById("cloud-state");
const grid = document.getElementById("apps");
const empty = document.getElementById("empty");
const notice = document.getElementById("notice");

// The list last drawn, as text: a poll that brings the same list leaves the page alone.
let drawnApps = null;

async function fetchJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path} answered ${response.status}`);
  return response.json();
}

// A stable colour for an app without an icon.
function hueOf(text) {
  let hash = 0;
  for (const ch of text) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return hash % 360;
}

function monogram(name) {
  const letter = document.createElement("span");
  letter.className = "monogram";
  letter.textContent = (Array.from(name.trim())[0] || "?").toUpperCase();
  letter.style.setProperty("--hue", String(hueOf(name)));
  return letter;
}

function appIcon(app) {
  const frame = document.createElement("span");
  frame.className = "tile-icon";
  if (typeof app.appIcon === "string" && app.appIcon !== NO_ICON && app.appIcon !== "") {
    const image = document.createElement("img");
    image.alt = "";
    image.decoding = "async";
    image.draggable = false;
    image.addEventListener("error", () => image.replaceWith(monogram(app.name)), { once: true });
    image.src = app.appIcon;
    frame.append(image);
  } else {
    frame.append(monogram(app.name));
  }
  return frame;
}

function tile(app) {
  const item = document.createElement("li");
  const link = document.createElement("a");
  link.className = "tile";
  link.href = app.appUrl;
  link.title = app.name; // the whole name, where the tile cuts it short
  link.dataset.app = app.name;
  const label = document.createElement("span");
  label.className = "tile-name";
  label.textContent = app.name;
  link.append(appIcon(app), label);
  item.append(link);
  return item;
}

function drawApps(document_) {
  const apps = document_.apps;
  const name = String(apps.deviceName);
  if (deviceName.textContent !== name) {
    deviceName.textContent = name;
    document.title = name;
  }
  // Only an app marked invisible is left out.
  const visible = apps.list.filter((app) => app.isVisible !== false);
  const text = JSON.stringify(visible);
  if (text === drawnApps) return;
  drawnApps = text;
  grid.replaceChildren(...visible.map(tile));
  grid.dataset.loading = "false";
  grid.hidden = visible.length === 0;
  empty.hidden = visible.length !== 0;
}

function drawState(document_) {
  const state = document_.state === "online" ? "online" : "offline";
  badge.dataset.state = state;
  badgeText.textContent = STATE_TEXT[state];
}

async function pollApps() {
  try {
    drawApps(await fetchJson("/apps"));
    notice.hidden = true;
  } catch (error) {
    notice.hidden = false;
  } finally {
    setTimeout(pollApps, APPS_PERIOD_MS);
  }
}

async function pollState() {
  try {
    drawState(await fetchJson("/state"));
  } catch (error) {
    // The badge keeps what it last knew; the notice tells that the agent is out of reach.
  } finally {
    setTimeout(pollState, STATE_PERIOD_MS);
  }
}

pollApps();
pollState();
