const { invoke } = window.__KORVANE__;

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

function setStatus(text, look) {
  settingsStatus.textContent = text;
  settingsStatus.className = `status-msg ${look}`;
}

function showPanel(name) {
  settingsPanel.style.display = name === "settings" ? "block" : "none";
  notificationsPanel.style.display = name === "notifications" ? "block" : "none";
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
  await saveProviderSelection();
  try {
    await invoke("save_token", { token });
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
    const count = await invoke("check_now");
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

function renderNotifications(list, count) {
  unreadBadge.textContent =
    count > 0 ? `${count} unread notification${count === 1 ? "" : "s"}` : "All caught up!";

  if (list.length === 0) {
    notificationList.innerHTML =
      '<div class="notif-empty"><div class="emoji">✅</div><p>No unread notifications</p></div>';
    return;
  }

  notificationList.innerHTML = list
    .map(
      (item) =>
        `<div class="notification-item" data-url="${escapeHtml(item.repo_url)}">` +
        `<div class="notif-title">${escapeHtml(item.title)}</div>` +
        `<div class="notif-meta">${escapeHtml(item.repo)}</div>` +
        `<div class="notif-meta">${escapeHtml(getTimeAgo(item.updated_at))}</div>` +
        `<span class="notif-type">${escapeHtml(typeLabel(item.notification_type))}</span>` +
        "</div>",
    )
    .join("");

  for (const entry of notificationList.querySelectorAll(".notification-item")) {
    entry.addEventListener("click", () => {
      const url = entry.dataset.url;
      if (url) invoke("open_url", { url }).catch(() => {});
    });
  }
}

// Overlapping refreshes are allowed: each writes the list when its own answers arrive, so the one
// that finishes last is what stays on screen.
async function refreshNotifications() {
  notificationList.innerHTML = '<p class="loading">Refreshing…</p>';
  let count;
  let list;
  try {
    count = await invoke("check_now");
    list = await invoke("get_notifications");
  } catch (error) {
    notificationList.innerHTML =
      '<div class="notif-empty"><div class="emoji">⚠️</div>' +
      `<p>${escapeHtml(errorText(error))}</p></div>`;
    return;
  }
  renderNotifications(list, count);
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
}

window.refreshNotifications = refreshNotifications;
saveTokenBtn.addEventListener("click", saveToken);
testTokenBtn.addEventListener("click", testToken);
refreshNotifsBtn.addEventListener("click", refreshNotifications);
settingsBtn.addEventListener("click", () => showPanel("settings"));
showNotificationsBtn.addEventListener("click", () => showPanel("notifications"));
document.addEventListener("DOMContentLoaded", startUp);
providerSelect.addEventListener("change", updateProviderUI);
