const { invoke, announce, ready } = window.__KORVANE__;

const PROVIDER_INFO = {
  github: {
    label: "GitHub",
    tokenUrl: "https://github.com/settings/tokens",
    hint:
      'Create a <a href="#" id="token-link" class="token-link">token on GitHub</a>' +
      " with notifications and repo scopes.",
  },
  gitlab: {
    label: "GitLab",
    tokenUrl: "https://gitlab.com/-/user_settings/personal_access_tokens",
    hint:
      'Create a <a href="#" id="token-link" class="token-link">token on GitLab</a>' +
      " with the read_api scope.",
  },
};

const settingsPanel = document.getElementById("settings-panel");
const notificationsPanel = document.getElementById("notifications-panel");
const providerSelect = document.getElementById("provider-select");
const tokenInput = document.getElementById("token-input");
const tokenHint = document.getElementById("token-hint");
const saveTokenBtn = document.getElementById("save-token-btn");
const testTokenBtn = document.getElementById("test-token-btn");
const settingsStatus = document.getElementById("settings-status");
const showNotificationsBtn = document.getElementById("show-notifications-btn");
const refreshNotifsBtn = document.getElementById("refresh-notifs-btn");
const settingsBtn = document.getElementById("settings-btn");
const unreadBadge = document.getElementById("unread-badge");
const notificationList = document.getElementById("notification-list");

let tokenLoaded = false;

// Assistive technology is told that a region is being updated while any of its operations runs;
// operations overlap, so each region counts them.
const pendingWork = new Map();

async function whileBusy(region, work) {
  pendingWork.set(region, (pendingWork.get(region) ?? 0) + 1);
  region.setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    const left = pendingWork.get(region) - 1;
    pendingWork.set(region, left);
    if (left === 0) region.removeAttribute("aria-busy");
  }
}

// The bridge rejects with the backend's plain text; anything else is an unexpected failure of the
// page itself and is shown by its message so that it never reads "Error: Error: …".
function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function escapeHtml(text) {
  return String(text)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

// The engine tells a screen reader nothing when the text of a live region changes: each status
// text is also handed to the window, which announces it while the user is in it.
//
// A screen reader says where the keyboard has just landed, and an announcement cuts that off: a
// text waits until the control's name has been heard, so that "Refresh button" is not lost to
// the unread line that follows it. Texts are said one after another, in order.
const FOCUS_HEARD_MS = 1500;
let focusMovedAt = -Infinity;
const textsToSay = [];
let sayTimer = null;

function say(text) {
  textsToSay.push(text);
  sayWhenHeard();
}

function sayWhenHeard() {
  if (sayTimer !== null) return;
  while (textsToSay.length > 0) {
    const wait = focusMovedAt + FOCUS_HEARD_MS - performance.now();
    if (wait > 0) {
      sayTimer = setTimeout(() => {
        sayTimer = null;
        sayWhenHeard();
      }, wait);
      return;
    }
    announce?.(textsToSay.shift());
  }
}

function setStatus(text, look) {
  settingsStatus.textContent = text;
  say(text);
  settingsStatus.className = `status-msg ${look}`;
}

function shownPanel() {
  return settingsPanel.style.display === "none" ? notificationsPanel : settingsPanel;
}

// The controls of the shown panel that Tab visits, in document order.
function tabStops() {
  return [...shownPanel().querySelectorAll("a[href], button, input, select, [tabindex]")].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
}

// Keyboard focus goes to the first control of the shown panel, unless it is already there.
function focusShownPanel() {
  const panel = shownPanel();
  if (panel.contains(document.activeElement)) return;
  const [first] = tabStops();
  first?.focus();
}

// `moveFocus` is set for a switch the user asked for: the control that was pressed has just
// disappeared with its panel. The start-up switch leaves focus alone, as the window is hidden.
function showPanel(name, moveFocus = false) {
  settingsPanel.style.display = name === "settings" ? "block" : "none";
  notificationsPanel.style.display = name === "notifications" ? "block" : "none";
  if (moveFocus) focusShownPanel();
  if (name === "notifications") refreshNotifications();
}

function currentProvider() {
  return providerSelect.value;
}

function updateProviderUI() {
  const provider = currentProvider();
  if (!Object.hasOwn(PROVIDER_INFO, provider)) return;
  const info = PROVIDER_INFO[provider];
  tokenHint.innerHTML = info.hint;
  document.getElementById("token-link").addEventListener("click", (event) => {
    event.preventDefault();
    invoke("open_url", { url: info.tokenUrl }).catch(() => {});
  });
}

async function saveProviderSelection() {
  try {
    await invoke("save_provider", { provider: currentProvider() });
  } catch (error) {
    console.error("save_provider:", error);
  }
}

async function loadSavedToken() {
  const token = await invoke("get_token");
  if (typeof token === "string" && token !== "") {
    tokenLoaded = true;
    tokenInput.value = token;
    // The saved token is the field's default value: anything else in it is not saved yet.
    tokenInput.defaultValue = token;
    setStatus("Token loaded", "success");
  }
}

async function saveToken() {
  const token = tokenInput.value.trim();
  if (!token) {
    setStatus("Please enter a token", "error");
    return;
  }
  const { label } = PROVIDER_INFO[currentProvider()];
  try {
    await whileBusy(settingsStatus, async () => {
      await saveProviderSelection();
      await invoke("save_token", { token });
    });
    tokenInput.defaultValue = token;
    setStatus(`Token saved ✓ Connected to ${label}`, "success");
  } catch (error) {
    setStatus(`Error: ${errorText(error)}`, "error");
  }
}

async function testToken() {
  if (!tokenInput.value.trim()) {
    setStatus("Please enter a token first", "error");
    return;
  }
  try {
    const count = await whileBusy(settingsStatus, () => invoke("check_now"));
    setStatus(
      count === 0
        ? "Connection OK! No unread notifications."
        : `Connection OK! ${count} unread notification(s).`,
      "success",
    );
  } catch (error) {
    setStatus(`Error: ${errorText(error)}`, "error");
  }
}

function getTimeAgo(time) {
  const then = new Date(time);
  const minutes = Math.floor((Date.now() - then.getTime()) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  return then.toLocaleDateString();
}

function typeLabel(type) {
  return String(type).replaceAll("_", " ").toLowerCase();
}

function openEntry(entry) {
  const url = entry.dataset.url;
  if (url) invoke("open_url", { url }).catch(() => {});
}

// The entry that had keyboard focus when the list was last replaced, while the focus waits on
// the Refresh button for it to come back: { id, index }.
let entryToRefocus = null;

// Replaces what the list shows. Focus on an entry would fall to the bare page with it: it waits
// on the Refresh button, and returns to the same entry (or the one now in its place) once
// entries are shown again, unless the user has moved it meanwhile.
function showInList(html, role = null) {
  const entries = [...notificationList.querySelectorAll(".notification-item")];
  const focused = entries.indexOf(document.activeElement);
  if (focused >= 0) entryToRefocus = { id: entries[focused].dataset.id, index: focused };
  if (role) {
    notificationList.setAttribute("role", role);
  } else {
    notificationList.removeAttribute("role");
  }
  notificationList.innerHTML = html;
  if (!entryToRefocus) return;
  const wanted = entryToRefocus;
  const shown = [...notificationList.querySelectorAll(".notification-item")];
  const entry =
    shown.find((candidate) => candidate.dataset.id === wanted.id) ??
    shown[Math.min(wanted.index, shown.length - 1)];
  if (entry) {
    entryToRefocus = null;
    entry.focus();
  } else if (focused >= 0) {
    refreshNotifsBtn.focus();
    entryToRefocus = wanted;
  }
}

function renderNotifications(list, count) {
  unreadBadge.textContent =
    count > 0 ? `${count} unread notification${count === 1 ? "" : "s"}` : "All caught up!";
  say(unreadBadge.textContent);

  if (list.length === 0) {
    showInList(
      '<div class="notif-empty"><div class="emoji" aria-hidden="true">✅</div>' +
        "<p>No unread notifications</p></div>",
    );
    return;
  }

  // Each entry sits in an unstyled list item, so that the entry itself can be the one link that
  // Tab reaches and a screen reader opens; its four lines make its name. An entry without a link
  // is marked unavailable. (A spoken "no link" suffix or description would either differ from
  // the visible text or be dropped by the engine.)
  const html = list
    .map((item) => {
      const age = getTimeAgo(item.updated_at);
      const type = typeLabel(item.notification_type);
      return (
        '<div role="listitem">' +
        `<div class="notification-item" data-id="${escapeHtml(item.id)}" ` +
        `data-url="${escapeHtml(item.repo_url)}" role="link" ` +
        `tabindex="0"${item.repo_url ? "" : ' aria-disabled="true"'}>` +
        `<div class="notif-title">${escapeHtml(item.title)}</div>` +
        `<div class="notif-meta">${escapeHtml(item.repo)}</div>` +
        `<div class="notif-meta">${escapeHtml(age)}</div>` +
        `<span class="notif-type">${escapeHtml(type)}</span>` +
        "</div></div>"
      );
    })
    .join("");
  showInList(html, "list");

  for (const entry of notificationList.querySelectorAll(".notification-item")) {
    entry.addEventListener("click", () => openEntry(entry));
    entry.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      // Space would otherwise scroll the list.
      event.preventDefault();
      if (!event.repeat) openEntry(entry);
    });
  }
}

// Overlapping refreshes are allowed: each writes the list when its own answers arrive, so the one
// that finishes last is what stays on screen.
async function refreshNotifications() {
  showInList('<p class="loading">Refreshing…</p>');
  let count;
  let list;
  try {
    [count, list] = await whileBusy(notificationList, async () => [
      await invoke("check_now"),
      await invoke("get_notifications"),
    ]);
  } catch (error) {
    // The alert is the message alone: the sign beside it is not read, not even as the alert's
    // text.
    showInList(
      '<div class="notif-empty"><div class="emoji" aria-hidden="true">⚠️</div>' +
        `<p role="alert">${escapeHtml(errorText(error))}</p></div>`,
    );
    say(errorText(error));
    return;
  }
  renderNotifications(list, count);
}

// Tab and Shift+Tab wrap around inside the shown panel: past its ends the focus would leave the
// web view for the window itself, where nothing visible takes it.
function keepTabInside(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const active = document.activeElement;
  const inside = stops.includes(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

// Runs while the window may still be hidden: with a saved token the first check happens at once.
async function startUp() {
  try {
    const provider = await invoke("get_provider");
    if (provider === "github" || provider === "gitlab") providerSelect.value = provider;
  } catch {
    // GitHub stays selected.
  }
  updateProviderUI();
  try {
    await loadSavedToken();
  } catch (error) {
    console.error("get_token:", error);
    return;
  }
  if (tokenLoaded) showPanel("notifications");
  // Shown and focused before start-up ended (a window shown as soon as its page loaded): the
  // focus goes into the panel now shown, as it would have when the window took the keyboard.
  if (document.hasFocus()) focusShownPanel();
}

// A window asked for while the page starts up appears once it has, showing the right panel, not
// an empty one first. The list's check goes on after that.
async function startUpThenShow() {
  try {
    await startUp();
  } finally {
    ready();
  }
}

// The window was shown and took the keyboard: the page's focus goes into the shown panel.
function onWindowFocus() {
  focusShownPanel();
}

window.refreshNotifications = refreshNotifications;
saveTokenBtn.addEventListener("click", saveToken);
testTokenBtn.addEventListener("click", testToken);
refreshNotifsBtn.addEventListener("click", refreshNotifications);
// Moved on from where it waited: the focus no longer goes back to an entry.
refreshNotifsBtn.addEventListener("blur", () => {
  entryToRefocus = null;
});
settingsBtn.addEventListener("click", () => showPanel("settings", true));
showNotificationsBtn.addEventListener("click", () => showPanel("notifications", true));
document.addEventListener("DOMContentLoaded", startUpThenShow);
providerSelect.addEventListener("change", updateProviderUI);
document.addEventListener("keydown", keepTabInside);
window.addEventListener("focus", onWindowFocus);
// Every focus change, the window's own and each control's (focus does not bubble; it is caught
// on its way down).
window.addEventListener(
  "focus",
  () => {
    focusMovedAt = performance.now();
  },
  true,
);
