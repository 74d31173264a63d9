#pragma once
// The stock theme documents stored in the program (OpenCode-format themes, MIT licence, see
// app/theme/stock/LICENSE), embedded at build time from app/theme/stock/.

#include <span>
#include <string_view>

namespace ovla::app::theme {

struct StockDocument {
  std::string_view name;
  std::string_view text;  // the JSON document as published
};

// The 33 documents in their fixed order.
extern const std::span<const StockDocument> STOCK_DOCUMENTS;

}  // namespace ovla::app::theme
