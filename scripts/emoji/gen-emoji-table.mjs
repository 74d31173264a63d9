// Writes app/ui/emoji/table_data.cpp: the emoji table (one row per fully-qualified emoji of
// Emoji 16.0 in Unicode's order, without skin-tone variants and components) and the alias list.
//
// Data: emojibase-data (pinned in package.json beside this file): the English CLDR short names
// and keywords, Unicode's order, and each emoji's qualified forms. Run through
// scripts/gen-emoji-table; the output is committed so that the build needs no network.
//
//   node gen-emoji-table.mjs <output.cpp>

import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";

const require = createRequire(import.meta.url);
const data = require("emojibase-data/en/data.json");
const qualified = require("emojibase-data/meta/hexcodes.json");
const groups = require("emojibase-data/meta/groups.json");
const version = require("emojibase-data/package.json").version;

const COMPONENT_GROUP = 2;
const EXPECTED_ROWS = 1906;

// The aliases, in popularity order: [alias, shortcode of the row whose emoji it names].
const ALIASES = [
  ["heart", "red_heart"], ["+1", "thumbs_up"], ["thumbsup", "thumbs_up"], ["-1", "thumbs_down"],
  ["thumbsdown", "thumbs_down"], ["joy", "face_with_tears_of_joy"], ["open_mouth", "face_with_open_mouth"],
  ["cry", "crying_face"], ["fire", "fire"], ["tada", "party_popper"], ["rocket", "rocket"], ["eyes", "eyes"],
  ["100", "hundred_points"], ["sparkles", "sparkles"], ["clap", "clapping_hands"], ["pray", "folded_hands"],
  ["wave", "waving_hand"], ["ok_hand", "ok_hand"], ["muscle", "flexed_biceps"], ["thinking", "thinking_face"],
  ["sunglasses", "smiling_face_with_sunglasses"], ["sob", "loudly_crying_face"],
  ["sweat_smile", "grinning_face_with_sweat"], ["rofl", "rolling_on_the_floor_laughing"], ["wink", "winking_face"],
  ["blush", "smiling_face_with_smiling_eyes"], ["heart_eyes", "smiling_face_with_heart-eyes"],
  ["partying", "partying_face"], ["mind_blown", "exploding_head"], ["salute", "saluting_face"],
  ["melting", "melting_face"], ["smile", "grinning_face_with_smiling_eyes"], ["grin", "beaming_face_with_smiling_eyes"],
  ["laughing", "grinning_squinting_face"], ["kissing_heart", "face_blowing_a_kiss"], ["sleeping", "sleeping_face"],
  ["scream", "face_screaming_in_fear"], ["angry", "angry_face"], ["rage", "enraged_face"], ["skull", "skull"],
  ["poop", "pile_of_poo"], ["clown", "clown_face"], ["ghost", "ghost"], ["alien", "alien"], ["robot", "robot"],
  ["cat", "cat_face"], ["dog", "dog_face"], ["handshake", "handshake"], ["raised_hands", "raising_hands"],
  ["point_up", "index_pointing_up"], ["point_right", "backhand_index_pointing_right"],
  ["point_left", "backhand_index_pointing_left"], ["point_down", "backhand_index_pointing_down"],
  ["broken_heart", "broken_heart"], ["boom", "collision"], ["check", "check_mark_button"], ["x", "cross_mark"],
  ["warning", "warning"], ["question", "red_question_mark"], ["exclamation", "red_exclamation_mark"],
  ["star", "star"], ["zap", "high_voltage"], ["sun", "sun"], ["moon", "crescent_moon"], ["rainbow", "rainbow"],
  ["coffee", "hot_beverage"], ["beer", "beer_mug"], ["pizza", "pizza"], ["cake", "birthday_cake"],
  ["taco", "taco"], ["bulb", "light_bulb"], ["lock", "locked"], ["key", "key"], ["bell", "bell"],
  ["megaphone", "megaphone"], ["trophy", "trophy"], ["medal", "sports_medal"], ["gem", "gem_stone"],
  ["moneybag", "money_bag"], ["chart_up", "chart_increasing"], ["bug", "bug"], ["wrench", "wrench"],
  ["hammer", "hammer"], ["gear", "gear"], ["link", "link"], ["pin", "pushpin"], ["paperclip", "paperclip"],
  ["memo", "memo"], ["calendar", "calendar"], ["clock", "three_oclock"], ["hourglass", "hourglass_not_done"],
  ["mountain", "mountain"], ["camping", "camping"], ["climbing", "person_climbing"], ["bike", "bicycle"],
  ["car", "automobile"], ["airplane", "airplane"], ["ship", "ship"], ["house", "house"],
];

function fail(message) {
  console.error(`gen-emoji-table: ${message}`);
  process.exit(1);
}

function fromHexcode(hexcode) {
  return String.fromCodePoint(...hexcode.split("-").map((h) => parseInt(h, 16)));
}

// The fully-qualified sequence: the row's own hexcode when Unicode lists it as fully qualified,
// else its qualified variant (never the text-presentation one with U+FE0E).
function fullyQualified(row) {
  const forms = qualified[row.hexcode];
  if (!forms) fail(`no qualification data for ${row.hexcode}`);
  if (forms[row.hexcode] === 0) return fromHexcode(row.hexcode);
  const candidates = Object.keys(forms).filter((h) => forms[h] === 0 && !h.split("-").includes("FE0E"));
  if (candidates.length !== 1) fail(`ambiguous fully-qualified form of ${row.hexcode}: ${candidates}`);
  return fromHexcode(candidates[0]);
}

// The short name made into one token: lower case, accents off, curly quotes gone, every other run
// outside a-z, 0-9 and "-" one "_", none at the ends.
function shortcodeOf(label) {
  if (label === "keycap: #") return "keycap_hash";
  if (label === "keycap: *") return "keycap_asterisk";
  return label
    .toLowerCase()
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .replace(/[\u2019\u201C\u201D]/g, "")
    .replace(/[^a-z0-9-]+/g, "_")
    .replace(/^_+|_+$/g, "");
}

// The flags' region or subdivision code ("cd", "gbwls"), which emojibase adds as a tag; CLDR's
// keywords for flags are only "flag".
function flagCode(row) {
  const subgroup = groups.subgroups[row.subgroup];
  if (subgroup !== "country-flag" && subgroup !== "subdivision-flag") return null;
  return [...fromHexcode(row.hexcode)]
    .map((c) => c.codePointAt(0))
    .map((cp) => (cp >= 0x1f1e6 && cp <= 0x1f1ff ? String.fromCharCode(cp - 0x1f1e6 + 97)
                : cp >= 0xe0061 && cp <= 0xe007a ? String.fromCharCode(cp - 0xe0061 + 97)
                : cp >= 0xe0030 && cp <= 0xe0039 ? String.fromCharCode(cp - 0xe0030 + 48) : ""))
    .join("");
}

function keywordsOf(row) {
  const code = flagCode(row);
  const seen = new Set();
  for (const tag of row.tags ?? []) {
    const keyword = tag.toLowerCase().replace(/[\u201C\u201D]/g, "");
    if (keyword === "" || keyword === code) continue;
    seen.add(keyword);
  }
  return [...seen];
}

const rows = data
  .filter((row) => row.group !== undefined && row.group !== COMPONENT_GROUP)
  .sort((a, b) => a.order - b.order)
  .map((row) => ({ emoji: fullyQualified(row), shortcode: shortcodeOf(row.label), keywords: keywordsOf(row) }));

if (rows.length !== EXPECTED_ROWS) fail(`expected ${EXPECTED_ROWS} rows, got ${rows.length}`);
const byShortcode = new Map();
for (const row of rows) {
  const { emoji, shortcode, keywords } = row;
  if (!/^[a-z0-9_-]{1,43}$/.test(shortcode) || shortcode.includes("__") || /^_|_$/.test(shortcode))
    fail(`bad shortcode "${shortcode}"`);
  if (byShortcode.has(shortcode)) fail(`duplicate shortcode "${shortcode}"`);
  byShortcode.set(shortcode, row);
  const joined = keywords.join("|");
  if (keywords.length < 1 || keywords.length > 16 || Buffer.byteLength(joined) > 132)
    fail(`bad keywords for "${shortcode}": ${joined}`);
  const bytes = Buffer.byteLength(emoji);
  if (bytes < 1 || bytes > 28) fail(`bad emoji for "${shortcode}"`);
}
const aliases = ALIASES.map(([alias, shortcode]) => {
  const row = byShortcode.get(shortcode);
  if (!row) fail(`alias "${alias}" names the unknown shortcode "${shortcode}"`);
  return { alias, emoji: row.emoji };
});

// A C++ string literal: printable ASCII as it is, other bytes as octal escapes (octal escapes
// end after three digits, so a following digit can't join them).
function literal(text) {
  let out = '"';
  for (const byte of Buffer.from(text, "utf8")) {
    if (byte === 0x22 || byte === 0x5c) out += "\\" + String.fromCharCode(byte);
    else if (byte >= 0x20 && byte < 0x7f) out += String.fromCharCode(byte);
    else out += "\\" + byte.toString(8).padStart(3, "0");
  }
  return out + '"';
}

const lines = [];
lines.push(`// Generated by scripts/gen-emoji-table from emojibase-data ${version} (Emoji 16.0, English`);
lines.push("// CLDR names and keywords). Do not edit: change the generator and run it again.");
lines.push("// One table row per line, however long: clang-format leaves the file as generated.");
lines.push("// clang-format off");
lines.push("");
lines.push('#include "app/ui/emoji/table.hpp"');
lines.push("");
lines.push("namespace ovla::app::ui {");
lines.push("");
lines.push("namespace {");
lines.push("");
lines.push(`constexpr EmojiRow rows[${rows.length}] = {`);
for (const row of rows) {
  lines.push(`    {${literal(row.emoji)}, ${literal(row.shortcode)}, ${literal(row.keywords.join("|"))}},`);
}
lines.push("};");
lines.push("");
lines.push(`constexpr EmojiAlias aliases[${aliases.length}] = {`);
for (const entry of aliases) lines.push(`    {${literal(entry.alias)}, ${literal(entry.emoji)}},`);
lines.push("};");
lines.push("");
lines.push("}  // namespace");
lines.push("");
lines.push("constinit const std::span<const EmojiRow> EMOJI_TABLE{rows};");
lines.push("constinit const std::span<const EmojiAlias> EMOJI_ALIASES{aliases};");
lines.push("");
lines.push("}  // namespace ovla::app::ui");
lines.push("");

const output = process.argv[2];
if (!output) fail("usage: node gen-emoji-table.mjs <output.cpp>");
writeFileSync(output, lines.join("\n"));
console.log(`gen-emoji-table: ${rows.length} rows, ${aliases.length} aliases -> ${output}`);
