// What both pages share, built into each where its marker line stands.

// The key came in the address: the tab keeps it now (sessionStorage, which
// no page of another port or site can read; no cookie, which every port of
// the host would be sent), and it leaves the address bar (and any
// screenshot). Every request carries it in a header of its own. The
// browser's history of visited pages still holds the address it was opened
// with, which opens the view for as long as this server runs with this key.
const key = (() => {
  const given = new URLSearchParams(location.search).get("key");
  if (given) {
    sessionStorage.setItem("zelquip-key", given);
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("zelquip-key") || "";
})();
// In a rack, the instrument's page is one instrument's, at /i/N/: its
// routes are under /api/i/N/.
const rackPlace = location.pathname.match(/^\/i\/(\d+)\/$/);
function api(path, options) {
  if (rackPlace && path.startsWith("/api/") && !path.startsWith("/api/blocks/"))
    path = "/api/i/" + rackPlace[1] + path.slice(4);
  const sent = Object.assign({}, options || {});
  sent.headers = Object.assign({ "X-Zelquip-Key": key }, sent.headers || {});
  return fetch(path, sent);
}
function post(path, fields) {
  return api(path, { method: "POST", body: new URLSearchParams(fields),
                     headers: { "Content-Type": "application/x-www-form-urlencoded" } })
    .then((response) => {
      if (!response.ok) throw new Error("the server answered " + response.status);
      return response.json();
    });
}
const $ = (id) => document.getElementById(id);

// The sample types, as --samples names them.
for (const select of document.querySelectorAll("select.sample-type")) {
  for (const name of ["int8", "uint8", "int16", "int16be", "uint16", "uint16be", "int32", "int32be",
                      "uint32", "uint32be", "float32", "float32be", "float64", "float64be"])
    select.append(new Option(name));
}

// A download's name: the instrument's serial number (the third field of its
// identity; its address where it has none) and the time, such as
// SIM00001-20261214T060102 (the server adds .csv and keeps only letters,
// digits, dots, dashes and underscores).
function downloadName(identity, target) {
  const serial = (identity || "").split(",")[2] || target || "reply";
  const now = new Date(), two = (n) => String(n).padStart(2, "0");
  const stamp = now.getFullYear() + two(now.getMonth() + 1) + two(now.getDate()) + "T" +
                two(now.getHours()) + two(now.getMinutes()) + two(now.getSeconds());
  return serial.trim() + "-" + stamp;
}

// Each block's links name that block by its token: they give its bytes while
// it is kept, and say so once it is not. The waveform's fields go with them
// as the page has them when the link is followed; the file is named after
// the instrument and the time the reply came.
function download(token, kind, identity, target) {
  const name = downloadName(identity, target);
  const link = document.createElement("a");
  const aim = () => {
    const options = new URLSearchParams();
    for (const field of ["type", "scale", "offset", "xinc", "unit"])
      if ($(field)) options.set(field, $(field).value.trim());
    options.set("name", name);
    link.href = "/api/blocks/" + encodeURIComponent(token) + "." + kind + "?" + options;
  };
  aim();
  link.addEventListener("click", aim);
  link.download = "";
  link.textContent = kind === "raw" ? "raw" : kind.toUpperCase();
  return link;
}

// A command line's history: the arrow keys walk it; remember(command) keeps
// a command sent and empties the line for the next.
function commandHistory(input) {
  const sent = [];
  let place = 0;
  input.addEventListener("keydown", (event) => {
    if (event.key === "ArrowUp" && place > 0) { place -= 1; }
    else if (event.key === "ArrowDown" && place < sent.length) { place += 1; }
    else return;
    event.preventDefault();
    input.value = sent[place] || "";
  });
  return (command) => {
    if (sent[sent.length - 1] !== command) sent.push(command);
    place = sent.length;
    input.value = "";
  };
}
