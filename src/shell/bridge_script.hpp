#pragma once

namespace korvane::shell {

// The page's side of the command bridge (bridge.js, embedded at build time): defines
// window.__KORVANE__.invoke, installed before any script of the page runs. Replies travel as
// JSON text so that numbers and nulls survive unchanged; a rejection's Error is unwrapped so the
// page gets the plain text.
extern const char kBridgeScript[];

}  // namespace korvane::shell
