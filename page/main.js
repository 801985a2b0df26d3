const { invoke } = window.__KORVANE__;
