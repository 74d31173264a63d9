/*
 * Holds the demo's written content and the lookups that serve it: people, groups, emoji, canned
 * replies and scripted conversations. A small numeric code ties the tables together: 0 is the
 * account's own user and 1 to 18 are the cast, so the same number picks a cast row, a palette, a
 * reply list and the speaker of a scene line. Scenes are written with a small chaining builder and
 * assembled once, on first use. The accessors hand out views, references or pointers into storage
 * that lasts for the whole run, except the disappearing-message lines, which are composed per
 * call. A code or index out of range yields an empty or null result.
 */
#include "core/demo/data.hpp"

#include "app/ui/text/expire_timer.hpp"

#include <array>

namespace ovla::core::demo {

namespace {

using namespace std::string_view_literals;

// Cast of Birchwood Paper Co., Millbrook branch. Code 5 shows only a profile name (and changes it);
// code 7 is a stranger known by phone number alone; 16 to 18 appear only in groups.
constexpr std::array<CastMember, cast_size> cast{{
    {"Dana Okafor"sv, "Dana O."sv, 1, true, true},
    {"Marcus Hale"sv, "Marcus Hale"sv, 2, true, true},
    {"Priya Raman"sv, "Priya at Reception"sv, 3, true, true},
    {"Tomasz Wren"sv, "Tomasz Wren, Top Salesman"sv, 4, true, true},
    {std::nullopt, "Jules ✨"sv, 5, true, true},
    {"Greta Lind"sv, "Greta L."sv, 6, true, true},
    {std::nullopt, std::nullopt, 7, true, true},
    {"Olu Bakare"sv, "Olu (Warehouse)"sv, 8, true, true},
    {"Sofia Marchetti"sv, "Sofia M. | HR"sv, 9, true, true},
    {"Ben Castillo"sv, "Ben C."sv, 10, true, true},
    {"Nadia Petrova"sv, "Nadia"sv, 11, true, true},
    {"Walt Emerson"sv, "Walter Emerson"sv, 12, true, true},
    {"Hana Sato"sv, "Hana"sv, 13, true, true},
    {"Ravi Menon"sv, "Ravi – IT"sv, 14, true, true},
    {"Carol Hale"sv, "Carol"sv, 15, true, true},
    {"Lena Fischer"sv, "Lena F."sv, 16, true, false},
    {"Sam Whitaker"sv, "Sam W."sv, 17, true, false},
    {"Ivy Chen"sv, "Ivy"sv, 18, true, false},
}};

// These are bare names without a cast code, so the palettes and reply lists, which are looked up
// by code, have no row for them. The array size is written out: a name too many does not compile,
// while one removed without lowering the 17 leaves an empty name at the end.
constexpr std::array<std::string_view, 17> named{
    "Alex Moreno"sv,   "Beatrice Yoon"sv, "Chris Adeyemi"sv,   "Dmitri Volkov"sv, "Elena Ruiz"sv,      "Farah Haddad"sv,
    "George Tan"sv,    "Hugo Laurent"sv,  "Isla MacLeod"sv,    "Jonah Price"sv,   "Kemi Afolabi"sv,    "Leo Brandt"sv,
    "Maya Goldberg"sv, "Noor Rahman"sv,   "Oscar Lindqvist"sv, "Paula Ortiz"sv,   "Quinn Gallagher"sv,
};

// Names without codes, like the list above. "Client – Riverside Dental" here is an entry of its
// own: the caller in the "bulk order" scene who says they are from Riverside Dental is cast code
// 7, and nothing links the two.
constexpr std::array<std::string_view, 12> businesses{
    "Client – Riverside Dental"sv, "Client – Harbor Press"sv,      "Client – Millbrook County"sv,
    "Client – Oakline Realty"sv,   "Client – Sunny Side Bakery"sv, "Client – Northgate Law"sv,
    "Client – Pinecrest School"sv, "Client – Bluebird Travel"sv,   "Client – Ironworks Gym"sv,
    "Client – Cedar Vet Clinic"sv, "Client – Lakeside Hotel"sv,    "Client – Maple Print Shop"sv,
};

// The table is a local static because its member lists are vectors, which cannot be constexpr
// here; it is built on the first call and then shared. Members are cast codes, and the account (0)
// is not listed in any row. The third value repeats the row's position, so a row that is moved
// needs it changed too. The last row has no member list at all, which is different from an empty
// one, so readers must test the optional first.
const std::array<GroupRow, group_count>& groups() {
  static const std::array<GroupRow, group_count> rows{{
      {std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 18}, "Millbrook Branch", 0, true},
      {std::vector<std::uint8_t>{11, 4, 16, 5}, "Sales Floor", 1, true},
      {std::vector<std::uint8_t>{4, 6, 17}, "Party Planning Committee", 2, true},
      {std::vector<std::uint8_t>{1, 2, 3, 4, 5, 10}, "Safety Committee", 3, false},
      {std::vector<std::uint8_t>{11, 4, 16, 5, 6}, "Sales & Accounting", 4, false},
      {std::nullopt, "Birchwood Paper Co. (everyone)", 5, false},
  }};
  return rows;
}

// Reaction palettes by cast code; the account's is fixed.
const std::array<std::vector<std::string_view>, 19>& palettes() {
  // The row position is the code, so there are 19 rows: the account at 0, then codes 1 to 18.
  // Inserting or dropping a row in the middle would hand everyone after it someone else's emoji.
  // Row 12 is empty on purpose of the lookup's contract: a caller has to cope with a person who
  // has no emoji to pick. Scripted scene reactions do not draw on this table; code 2 reacts with 😄
  // in "loading bay", which row 2 does not contain.
  static const std::array<std::vector<std::string_view>, 19> table{{
      {"👍", "😂"},
      {"❤️", "😂", "👍"},
      {"👍", "👏"},
      {"😄", "👍"},
      {"💪", "🌱", "👍"},
      {"✨", "🙌", "🎉", "💅"},
      {"✅", "👍"},
      {"👍"},
      {"👍", "🚚"},
      {"🙏", "😊"},
      {"🌶️", "😋"},
      {"🤫", "🎉"},
      {},
      {"😅", "✅"},
      {"👌", "🔒"},
      {"❤️", "🌷"},
      {"🎉"},
      {"👍"},
      {"🚲"},
  }};
  return table;
}

// Kept as a separate array because it is used twice: as row 0 of the reply table below and
// directly by own_reply_lines. A change here reaches both.
constexpr std::array<std::string_view, 5> own_replies{"On it 👍", "Sure, no problem!", "Will do", "Thanks!",
                                                      "Sounds good 🙂"};
// Not part of the reply table, since that is indexed by cast code; these lines are reached through
// stranger_reply_lines alone.
constexpr std::array<std::string_view, 3> stranger_replies{"Who is this?", "Got it, thanks.", "👍"};

// Indexed by code exactly as the palettes are, with 19 rows in the same order, so the two tables
// must be extended together. No row is empty here: even code 12, who has no palette, has replies.
const std::array<std::vector<std::string_view>, 19>& replies() {
  // Row 0 is given as a pair of iterators, which copies the five account replies. Iterators do not
  // convert to string_view, so the braces select the vector's range constructor; the other rows
  // are plain lists of strings.
  static const std::array<std::vector<std::string_view>, 19> table{{
      {own_replies.begin(), own_replies.end()},
      {"Haha, fair", "Ok, I'll grab you at lunch", "Noted!", "You're the best", "Wait, really?", "Coffee later?"},
      {"Thanks for the update.", "Let's discuss at the 3 o'clock.", "Good.", "Keep me posted.", "Please loop in Greta.",
       "Noted. Carry on."},
      {"Got it, I'll tell the front desk", "Ok!", "Someone's here to see you, by the way", "Signed for it 👍",
       "Haha, sure"},
      {"Correct.", "I have a better idea.", "Agreed, for once.", "This is acceptable."},
      {"omg yes", "lol ok", "love that", "wait what", "on it bestie"},
      {"Please send the receipt.", "Noted in the ledger.", "Thank you.", "That's over budget."},
      {"Thanks!", "Ok, will do", "Sorry, who's this again?", "Great"},
      {"Truck's here", "On the pallet", "Will check the stock", "Cheers"},
      {"Thanks for letting me know", "I'll add it to the file", "Let's talk tomorrow", "Please remember the training"},
      {"Nice", "I'm hungry now", "Sure thing", "Haha", "Did someone say snacks?"},
      {"Deal", "I'll call them today", "Ha! Yes", "Pebble agrees"},
      {"Hm.", "In my day we used fax", "Fine by me", "What?"},
      {"Thank you!", "I'll update the ticket", "On it"},
      {"Have you tried turning it off and on?", "Ticket logged", "Working on it"},
      {"Thank you dear", "Lovely!", "Give Marcus my love"},
      {"Cool!", "Thanks!", "Can I help?"},
      {"Yep", "On my way", "👍"},
      {"Ok!", "Thanks so much", "Learning a lot"},
  }};
  return table;
}

// The names code 5 goes through, in order. The first repeats the profile name of that code's cast
// row, so step 0 is the starting name and the first visible change is at 1; keep the two in step
// when editing either.
constexpr std::array<std::string_view, 6> jules_names{"Jules ✨",    "Jules (Sales Queen)",  "jules 🌙",
                                                      "J. Navarro", "Jules, Out Of Office", "JULES!!"};

// A scene line under construction.
struct L {
  // Each method fills one part of this line and returns the builder, so calls can be chained in
  // any order on a temporary. Parts that are not set keep the defaults of ScriptLine.
  ScriptLine line;
  L(std::uint8_t sender, std::string_view text) {
    line.sender = sender;
    line.text = text;
  }
  // Quotes another line of the same scene by its position, counted from 0. In "the courier", q(1)
  // on the third line points at "He says the parcel is for 'the tall one in sales'". The scenes
  // below only quote earlier lines. The number is not checked here, and inserting or removing a
  // line shifts what the later quotes refer to, so they must be recounted.
  L& q(std::uint8_t index) {
    line.quote = index;
    return *this;
  }
  // Attaches a file by number. The scenes below use 0 to 11, each exactly once, and always on a
  // line whose text is empty, so the caption or comment is a line of its own.
  L& att(std::uint8_t index) {
    line.attachment = index;
    return *this;
  }
  // Appends, unlike the other setters, which overwrite: calling it twice leaves two reactions on
  // the line. The code is the person reacting, with 0 for the account, and not the line's sender.
  L& react(std::uint8_t code, std::string_view emoji) {
    line.reactions.push_back({code, emoji});
    return *this;
  }
  // Names the person mentioned by code. The text itself holds neither a name nor a placeholder,
  // and the lines that use this start in lower case. In the scenes below it appears only in groups
  // and only with 0, the account.
  L& mention(std::uint8_t code) {
    line.mention = code;
    return *this;
  }
  // Keeps the original text in place and stores the replacement beside it, so the line can first
  // appear as written and change later. A line has room for one follow-up: edit and del overwrite
  // each other, and the last call wins.
  L& edit(std::string_view new_text) {
    line.follow_up = {LineFollowUp::Kind::Edit, new_text};
    return *this;
  }
  // The text stays on the line, since it is still needed for the message that is later taken back;
  // only the follow-up marks the deletion, with an empty replacement text.
  L& del() {
    line.follow_up = {LineFollowUp::Kind::Delete, {}};
    return *this;
  }
  // Implicit so that a finished chain can stand directly in a std::vector<ScriptLine> list. It
  // returns a copy, which is what lets the temporary builder go away at the end of the expression.
  operator ScriptLine() const { return line; }
};

// The code names the other side of the chat. In the scenes below only that person and the account
// (0) speak or react in a direct scene; nothing here checks it.
Scene direct(std::string_view title, std::uint8_t code, std::vector<ScriptLine> lines) {
  return {title, std::move(lines), {SceneTarget::Kind::Direct, code}};
}
// The index is the group's position in the group table. The scenes use 0, 1 and 2, and everyone
// who speaks or reacts in them is a member listed in that row, apart from the account. Check the
// member list before giving a line to someone new, as nothing enforces it.
Scene group(std::string_view title, std::uint8_t index, std::vector<ScriptLine> lines) {
  return {title, std::move(lines), {SceneTarget::Kind::Group, index}};
}

// The order of the push_back calls fixes the index by which scene() finds a scene: the direct
// scenes come first, by cast code, at 0 to 22, then the group scenes at 23 to 29. A scene added in
// the middle renumbers those after it; one added at the end does not.
std::vector<Scene> build_scenes() {
  std::vector<Scene> s;
  // The third line carries a deletion and the next one is the apology for it, so the two only make
  // sense in this order. Nothing quotes the deleted line.
  s.push_back(direct("wrong chat", 1,
                     {
                         L(1, "Quick one: are you in before nine tomorrow?"),
                         L(1, "").att(10),
                         L(1, "Can you pick up oat milk and the thing for Saturday?").del(),
                         L(1, "Sorry, that went to the wrong chat 🙈").react(0, "😂"),
                         L(0, "Ha, no worries. Yes, in by 8:30."),
                         L(1, "Lifesaver. Coffee's on me."),
                     }));
  s.push_back(direct("the shortlist", 1,
                     {
                         L(1, "Don't tell anyone, but I've seen the Laurels shortlist 👀"),
                         L(1, "").att(8),
                         L(1, "I'm nominated for Most Punctual AGAIN").react(0, "😂"),
                         L(0, "You're a shoo-in. Congrats in advance!"),
                         L(1, "").att(6),
                         L(1, "Deleting that file before Marcus sees it").q(1),
                     }));
  s.push_back(direct("fire drill", 2,
                     {
                         L(2, "Fire drill this Thursday. Please read the new protocol before then."),
                         L(2, "").att(7),
                         L(0, "Will do. Is rule 4 about the stairwell new?"),
                         L(2, "Yes. Nobody uses the freight lift. Nobody.").q(2).react(0, "👍"),
                         L(0, "Understood."),
                         L(2, "Thanks. Sign it by Wednesday please."),
                     }));
  s.push_back(direct("beet letterhead", 2,
                     {
                         L(2, "Tomasz sent me this from his weekend. Sales lead or hobby?"),
                         L(2, "").att(3),
                         L(0, "Looks like a hobby with ambitions 😄"),
                         L(2, "He wants to pitch beet-dyed letterhead to the county.").react(0, "😂"),
                         L(0, "Honestly? The county might go for it."),
                         L(2, "Don't encourage him.").q(4),
                         L(2, "Fine. Ten samples. No more.").q(2),
                     }));
  s.push_back(direct("stapler in jelly", 3,
                     {
                         L(3, "Someone left this on the front desk"),
                         L(3, "").att(0).react(0, "😂"),
                         L(0, "Is that... a stapler in jelly?"),
                         L(3, "Lime jelly. I think it's Dana's stapler.").q(2),
                         L(0, "I'll tell her it's a modern art piece."),
                         L(3, "Please take it away before the client at 11 😅"),
                     }));
  s.push_back(direct("the courier", 3,
                     {
                         L(3, "The courier is here again for a signature"),
                         L(3, "He says the parcel is for 'the tall one in sales'"),
                         L(0, "That narrows it down to nobody").q(1),
                         L(3, "He's very insistent 😂").react(0, "😂"),
                         L(3, "Ok, it's for Nadia. Mystery solved."),
                         L(0, "Great, I'll let her know."),
                         L(3, "Thanks! Back to the phones."),
                     }));
  s.push_back(direct("watercolour", 4,
                     {
                         L(4, "I have taken up watercolour. Behold."),
                         L(4, "").att(1),
                         L(0, "Is that our office park? The pond looks great.").react(4, "💪"),
                         L(4, "The pond is a retention basin. But thank you."),
                         L(0, "Framing it for the break room?"),
                         L(4, "It is already framed. It is already in the break room."),
                     }));
  // The talk of a new profile name fits code 5, whose cast row has no contact name and whose
  // profile name moves through the list used by renamed_profile_name.
  s.push_back(direct("new number", 5,
                     {
                         L(5, "hiii it's Jules from sales! new number"),
                         L(5, "also new profile name, I'm trying things out"),
                         L(5, "can you send me the Q3 price sheet?"),
                         L(0, "Sure, sending it after lunch."),
                         L(5, "you're the best").q(3),
                         L(5, "ok the name is staying. for now."),
                     }));
  s.push_back(direct("expense reports", 6,
                     {
                         L(6, "Reminder: expense reports are due Friday."),
                         L(6, "Receipts stapled, not taped.")
                             .edit("Receipts stapled, not taped. Tape jams the scanner every single time."),
                         L(0, "Got it. Does mileage count?").react(6, "✅"),
                         L(6, "Only with the odometer photo."),
                         L(0, "I'll dig it out tonight."),
                         L(6, "Thank you. You are one of the good ones."),
                     }));
  s.push_back(direct("bulk order", 7,
                     {
                         L(7, "Hello, is this the paper company?"),
                         L(7, "I was given this number for bulk orders"),
                         L(0, "Hi! This is my work phone, but yes. Who's asking?"),
                         L(7, "Riverside Dental. We go through a lot of appointment cards.").q(2),
                         L(0, "I'll have Nadia in sales call you today."),
                         L(7, "Perfect, thank you!"),
                     }));
  // The misspelt "palet" is deliberate: the edit corrects it to "pallet", and fixing the first
  // text would leave an edit that changes nothing.
  s.push_back(direct("late truck", 8,
                     {
                         L(8, "Truck is late again, looking like 3pm"),
                         L(8, "The Riverside order is on palet 12").edit("The Riverside order is on pallet 12"),
                         L(0, "Thanks. Can you hold one box of cardstock for me?"),
                         L(8, "Done, it has your name on it").q(2),
                         L(0, "You're a star."),
                         L(8, "Tell that to the forklift"),
                     }));
  s.push_back(direct("safety training", 9,
                     {
                         L(9, "Can you do your safety training this week?"),
                         L(9, "").att(11),
                         L(0, "Yes, Thursday morning works.").react(9, "🙏"),
                         L(9, "Booked. Bring a pen, the quiz is on paper."),
                         L(0, "Naturally."),
                         L(9, "We are a paper company after all"),
                     }));
  s.push_back(direct("chili day", 10,
                     {
                         L(10, "Chili day is back"),
                         L(10, "").att(4),
                         L(10, "Secret recipe. Do not ask."),
                         L(0, "Is it the one from the potluck?"),
                         L(10, "An improved version. Fewer beans, more love.").q(3),
                         L(0, "Save me a bowl!"),
                         L(10, "Already under your name in the fridge"),
                     }));
  s.push_back(direct("office cat", 11,
                     {
                         L(11, "Meet Pebble, our new office cat (unofficial)"),
                         L(11, "").att(2),
                         L(0, "Pebble! Does Marcus know?").react(11, "🤫"),
                         L(11, "Marcus does not know."),
                         L(11, "Marcus must not know.").q(2),
                         L(0, "My lips are sealed."),
                         L(11, "Pebble thanks you"),
                     }));
  s.push_back(direct("coffee machine", 12,
                     {
                         L(12, "Is the coffee machine broken again or is it me"),
                         L(0, "It's descaling. Ten more minutes."),
                         L(12, "In my day we had instant and we liked it"),
                         L(0, "I'll bring you one from the corner shop."),
                         L(12, "Black, no sugar."),
                         L(12, "Thank you, kid."),
                     }));
  s.push_back(direct("sturdy envelopes", 13,
                     {
                         L(13, "Mrs. Alvarez called for the third time today"),
                         L(13, "She'd like to know if our envelopes are 'emotionally sturdy'").react(0, "😂"),
                         L(0, "Tell her they've never cried on the job."),
                         L(13, "I'm putting that in the ticket"),
                         L(13, "Ticket closed ✅"),
                     }));
  s.push_back(direct("returned invoice", 13,
                     {
                         L(13, "This invoice came back from accounts payable"),
                         L(13, "").att(9),
                         L(0, "That's the Harbor Press order, I'll check it."),
                         L(13, "They say the cardstock was never delivered").q(1),
                         L(0, "Olu has the signed slip. Forwarding it now."),
                     }));
  s.push_back(direct("team lunch", 13,
                     {
                         L(13, "Are you joining the team lunch?"),
                         L(13, "We're voting on tacos vs. noodles"),
                         L(0, "Tacos, always."),
                         L(13, "Noted, that's the tie-breaker").q(2),
                     }));
  s.push_back(direct("phishing", 14,
                     {
                         L(14, "Please don't click the 'you won a cruise' email"),
                         L(14, "Three people clicked it already"),
                         L(0, "Wasn't me, I promise."),
                         L(14, "I believe you. Change your password anyway.").q(2),
                         L(0, "Done. Does it still need a symbol?"),
                         L(14, "Two symbols now. Sorry."),
                     }));
  s.push_back(direct("laptop update", 14,
                     {
                         L(14, "Your laptop update is ready"),
                         L(0, "Can it wait until after five?").react(14, "👌"),
                         L(14, "It can wait until after five."),
                         L(0, "Thanks!"),
                         L(14, "But not until after Friday").q(1),
                     }));
  s.push_back(direct("wi-fi password", 14,
                     {
                         L(14, "The Wi-Fi password is now taped under the router"),
                         L(14, "Which kind of defeats the point, I know").react(0, "😂"),
                         L(0, "Security through obscurity!"),
                         L(14, "Security through tape"),
                     }));
  s.push_back(direct("forgotten lunch", 15,
                     {
                         L(15, "Hello dear, this is Carol, Marcus's mother"),
                         L(15, "He forgot his lunch again. Could you tell him?"),
                         L(0, "Hi Carol! I'll let him know right away.").react(15, "❤️"),
                         L(15, "Thank you. It's the blue container."),
                         L(15, "And remind him to wear a scarf"),
                         L(0, "Will do 🙂"),
                         L(15, "You're very kind. Have a lovely day"),
                     }));
  s.push_back(direct("the scarf", 15,
                     {
                         L(15, "Is Marcus in a meeting? He isn't answering"),
                         L(0, "He is, until three. Anything urgent?"),
                         L(15, "No, I just wanted to say the scarf worked").q(1),
                         L(15, "Tell him I'm proud of him"),
                     }));
  s.push_back(group("all-hands moved", 0,
                    {
                        L(2, "Team: the all-hands moves to 3pm Thursday"),
                        L(2, "Agenda is here: https://intranet.birchwood.example/agenda-old")
                            .edit("Agenda is here: https://intranet.birchwood.example/agenda-q3")
                            .react(3, "👍"),
                        L(11, "Will there be cake?").q(0),
                        L(2, "There will be cake.").q(2).react(11, "🎉"),
                        L(3, "can you bring the projector adapter?").mention(0),
                        L(0, "On it, I'll bring both adapters."),
                    }));
  s.push_back(group("loading bay", 0,
                    {
                        L(8, "Whoever parked in the loading bay: the truck can't get in"),
                        L(17, "It's the silver hatchback"),
                        L(12, "That's mine. Moving it.").q(1),
                        L(8, "Thanks Walt").react(17, "👍"),
                        L(18, "Is this a bad time to say my bike is also there"),
                        L(8, "Bikes are fine, Ivy").q(4).react(2, "😄"),
                    }));
  s.push_back(group("pretzel cart", 0,
                    {
                        L(16, "The pretzel cart is outside!!"),
                        L(16, "").att(5).react(3, "😄"),
                        L(10, "Who's buying?"),
                        L(1, "closest to the door, I believe").mention(0).q(2),
                        L(0, "Fine, but I'm getting the salted one."),
                        L(10, "Legend"),
                    }));
  s.push_back(group("dress code", 0,
                    {
                        L(9, "Reminder: the Laurels are next Friday at 6"),
                        L(1, "What's the dress code this year?"),
                        L(9, "Business festive.").q(1),
                        L(12, "What does that mean"),
                        L(9, "A tie with a small reindeer on it").q(3).react(3, "😂"),
                        L(9, "could you do the welcome speech again?").mention(0),
                        L(0, "Happy to. Keeping it under two minutes this time."),
                    }));
  s.push_back(group("the dental lead", 1,
                    {
                        L(11, "Riverside Dental wants 5,000 appointment cards"),
                        L(4, "I will take this lead."),
                        L(11, "It was my lead").q(1),
                        L(16, "Can I shadow whoever takes it?"),
                        L(5, "split it? Nadia calls, Tomasz does samples"),
                        L(4, "Acceptable.").q(4).react(5, "🙌"),
                        L(11, "can you sign off on the discount?").mention(0),
                        L(0, "Approved: 10%, not a cent more.").q(6),
                    }));
  s.push_back(group("monthly numbers", 1,
                    {
                        L(5, "monthly numbers are in!!"),
                        L(5, "we beat target by 4%").react(4, "💪"),
                        L(4, "Mostly due to me.").q(1),
                        L(11, "Mostly due to the Riverside order").q(2),
                        L(0, "Great work, everyone. Drinks on Friday?"),
                        L(16, "YES").react(5, "🎉"),
                    }));
  s.push_back(group("party budget", 2,
                    {
                        L(6, "Party committee: the budget for the Laurels is $80"),
                        L(17, "That's one pizza per table"),
                        L(4, "I can provide beets."),
                        L(6, "can you order the banner?").mention(0),
                        L(0, "Ordering it today. Gold letters?").react(4, "👍"),
                        L(6, "Gold letters. We are not animals."),
                    }));
  return s;
}

}  // namespace

std::span<const CastMember> cast_table() { return cast; }

// Rows sit in code order, so code 7 is read from position 6. Code 0, the account, has no cast row
// and gives null, as does a code above cast_size; the lower bound also keeps code - 1 from going
// negative.
const CastMember* cast_member(std::uint8_t code) {
  if (code < 1 || code > cast_size) return nullptr;
  return &cast[code - 1];
}

std::span<const std::string_view> named_contacts() { return named; }
std::span<const std::string_view> business_contacts() { return businesses; }
std::span<const GroupRow> group_table() { return groups(); }

// Code 0 is valid here, unlike in cast_member. An empty result has two causes, a code of 19 or
// more and the empty row of code 12, so it does not prove that the code is unknown. Check for
// empty before picking an emoji.
std::span<const std::string_view> reaction_palette(std::uint8_t code) {
  if (code >= palettes().size()) return {};
  return palettes()[code];
}

// The same bounds as reaction_palette, but since no row is empty, an empty result here does mean a
// code outside 0 to 18. reply_lines(0) gives the same texts as own_reply_lines.
std::span<const std::string_view> reply_lines(std::uint8_t code) {
  if (code >= replies().size()) return {};
  return replies()[code];
}

std::span<const std::string_view> own_reply_lines() { return own_replies; }
std::span<const std::string_view> stranger_reply_lines() { return stranger_replies; }

// Returns owned strings rather than views because the second line is put together for the timer
// passed in. A timer of 0 means messages do not disappear, so there is nothing to announce and the
// list is empty; any other value gives three lines, meant to be read in order.
std::vector<std::string> disappearing_lines(std::uint32_t timer_seconds) {
  if (timer_seconds == 0) return {};
  return {
      "Guest Wi-Fi for the client visit: BirchGuest / maple-ledger-42",
      "I set this chat to disappear after " + app::ui::expire_timer_full(timer_seconds) + ", so note it down now 🔐",
      "Once you've read these they're gone, from your screen too.",
  };
}

// Running out of names is a normal end, not an error: 0 gives "Jules ✨", 5 gives "JULES!!" and
// from 6 on the result is nullopt. The counter does not wrap round to the first name.
std::optional<std::string_view> renamed_profile_name(std::size_t counter) {
  if (counter >= jules_names.size()) return std::nullopt;
  return jules_names[counter];
}

// Built on the first call and never changed afterwards, so references to the table and the
// pointers scene() returns stay valid while the program runs. The initialisation of a local static
// is also guarded by the language when several threads arrive at once.
const std::vector<Scene>& scene_table() {
  static const std::vector<Scene> scenes = build_scenes();
  return scenes;
}

// An index past the end gives null instead of reading out of bounds: with the 30 scenes above, 29
// is "party budget" and 30 is null.
const Scene* scene(std::size_t index) {
  const auto& scenes = scene_table();
  return index < scenes.size() ? &scenes[index] : nullptr;
}

}  // namespace ovla::core::demo
