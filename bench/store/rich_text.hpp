#pragma once
// Text as people write it, for the search bench: a vocabulary of 60,000 words drawn with Zipf
// frequencies (English's commonest words first, then made-up words, some with accents, some
// Cyrillic, some CJK, some with an emoji at their end, and emoji alone among the common ones),
// messages of one to twenty-five words and one in a hundred of hundreds (a transcript pasted),
// links, names each tied to one conversation, and words tied to one stretch of the history, in
// conversations of very different sizes. Everything is drawn from a seeded generator: the same
// history every time, nothing read from outside.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace ovla::bench {

class RichText {
 public:
  static constexpr int conversations = 600;
  static constexpr int names = 300;
  static constexpr int stretches = 50;  // words each held in one fiftieth of the history

  explicit RichText(int messages) : messages_(messages) {
    make_vocabulary();
    double sum = 0;
    for (std::size_t rank = 0; rank < words_.size(); ++rank) {
      sum += 1 / std::pow(static_cast<double>(rank + 1), 1.0);
      word_weights_.push_back(sum);
    }
    sum = 0;
    for (int k = 0; k < conversations; ++k) {
      sum += 1 / std::pow(static_cast<double>(k + 1), 1.2);
      conversation_weights_.push_back(sum);
    }
  }

  const std::vector<std::string>& words() const { return words_; }
  const std::string& word(std::size_t rank) const { return words_[std::min(rank, words_.size() - 1)]; }
  // A name's text, and the conversation that alone holds it.
  std::string name(int n) const { return names_[static_cast<std::size_t>(n)]; }
  static int conversation_of_name(int n) { return 1 + (n * 7) % (conversations - 1); }
  // A word held only by messages of the `s`th fiftieth of the history (0 the oldest).
  std::string stretch_word(int s) const { return stretch_words_[static_cast<std::size_t>(s)]; }

  // The conversation of the next message: the largest holds about a fifth of them, the smallest a
  // few each.
  int conversation(std::mt19937& rng) const {
    std::uniform_real_distribution<double> draw(0, conversation_weights_.back());
    return static_cast<int>(std::ranges::upper_bound(conversation_weights_, draw(rng)) - conversation_weights_.begin());
  }

  // The text of message `index` (0 the oldest) in conversation `in`.
  std::string message(std::mt19937& rng, int index, int in) const {
    const bool long_one = rng() % 100 == 0;
    const int count = long_one ? 200 + static_cast<int>(rng() % 401) : 1 + static_cast<int>(rng() % 25);
    std::string text;
    const auto add = [&](const std::string& word) {
      if (!text.empty()) text += ' ';
      text += word;
    };
    for (int w = 0; w < count; ++w) {
      std::string word = some_word(rng);
      if (w == 0 && rng() % 3 == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
      add(word);
      if (rng() % 12 == 0) text += rng() % 2 == 0 ? "," : ".";
    }
    // Names in their own conversation only; words of a stretch of time in that stretch only.
    for (int n = 0; n < names; ++n) {
      if (conversation_of_name(n) == in && rng() % 25 == 0) add(name(n));
    }
    const int stretch = static_cast<int>(static_cast<long long>(index) * stretches / std::max(messages_, 1));
    if (rng() % 10 == 0) add(stretch_word(stretch));
    if (rng() % 50 == 0) add("https://example.org/" + some_word(rng) + "/" + std::to_string(rng() % 100000));
    return text;
  }

  // A transcript: a few common words.
  std::string transcript(std::mt19937& rng) const {
    std::string text;
    for (int w = 5 + static_cast<int>(rng() % 26); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += some_word(rng);
    }
    return text;
  }

 private:
  std::string some_word(std::mt19937& rng) const {
    std::uniform_real_distribution<double> draw(0, word_weights_.back());
    return word(static_cast<std::size_t>(std::ranges::upper_bound(word_weights_, draw(rng)) - word_weights_.begin()));
  }

  void make_vocabulary() {
    words_ = {"the", "of",   "and", "to",   "a",    "in",   "is",     "it",   "you",  "that", "he",   "was",
              "for", "on",   "are", "with", "as",   "i",    "his",    "they", "be",   "at",   "have", "this",
              "ok",  "from", "or",  "had",  "by",   "but",  "what",   "back", "just", "like", "good", "time",
              "😂",   "know", "🚀",   "👍",    "will", "then", "❤️", "when", "🎉",    "🙏",    "😀",    "🔥"};
    std::unordered_set<std::string> seen(words_.begin(), words_.end());
    std::mt19937 rng(20261216);
    constexpr const char* onsets[] = {"b", "c", "d", "f", "g",  "h",  "k",  "l",  "m",  "n",  "p",  "r",
                                      "s", "t", "v", "w", "st", "tr", "ch", "sh", "br", "pl", "gr", "th"};
    constexpr const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "y"};
    constexpr const char* accented[] = {"é", "è", "ü", "ö", "ñ", "ç", "ø", "å"};
    constexpr const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "ck", "nd", "st", "ng", "tion"};
    constexpr const char* cyrillic[] = {"ка", "ро", "ми", "ст", "на", "ль", "пр", "ов", "ен", "ть", "до", "ві"};
    constexpr const char* emoji[] = {"🚀", "😀", "👍", "🎉", "🔥"};
    const auto latin = [&] {
      std::string word;
      for (int s = 1 + static_cast<int>(rng() % 4); s > 0; --s) {
        word += onsets[rng() % std::size(onsets)];
        word += rng() % 30 == 0 ? accented[rng() % std::size(accented)] : vowels[rng() % std::size(vowels)];
        word += codas[rng() % std::size(codas)];
      }
      return word;
    };
    const auto cjk = [&] {
      std::string word;
      for (int c = 2 + static_cast<int>(rng() % 3); c > 0; --c) {
        const std::uint32_t point = 0x4E00 + rng() % 0x5000;
        word += static_cast<char>(0xE0 | (point >> 12));
        word += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        word += static_cast<char>(0x80 | (point & 0x3F));
      }
      return word;
    };
    while (words_.size() < 60'000) {
      const unsigned kind = rng() % 100;
      std::string word;
      if (kind < 80) {
        word = latin();
      } else if (kind < 90) {
        for (int s = 2 + static_cast<int>(rng() % 3); s > 0; --s) word += cyrillic[rng() % std::size(cyrillic)];
      } else if (kind < 96) {
        word = cjk();
      } else {
        word = latin() + emoji[rng() % std::size(emoji)];
      }
      if (word.size() >= 2 && seen.insert(word).second) words_.push_back(word);
    }
    const auto unseen = [&](std::string word) {
      while (!seen.insert(word).second) word += "x";
      return word;
    };
    for (int n = 0; n < names; ++n) {
      std::string name = latin();
      name[0] = static_cast<char>(name[0] - 32);
      names_.push_back(unseen(name + "ovski"));
    }
    for (int s = 0; s < stretches; ++s) stretch_words_.push_back(unseen("fest" + latin()));
  }

  int messages_;
  std::vector<std::string> words_;
  std::vector<std::string> names_;
  std::vector<std::string> stretch_words_;
  std::vector<double> word_weights_;
  std::vector<double> conversation_weights_;
};

}  // namespace ovla::bench
