#pragma once
// The centred preview boxes: one attachment of a message shown large, and the picture staged in
// the input and not sent yet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"

namespace ovla::app::views {

struct PreviewContent {
  std::string name;
  std::optional<std::uint32_t> width;   // pixels
  std::optional<std::uint32_t> height;  // pixels
  std::string_view hint;
  std::optional<std::string> path;
};

// Where the picture goes inside the image area: offsets and size in cells.
struct PreviewFit {
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const PreviewFit&) const = default;
};

// Fits a picture of width × height pixels (when both are known and not 0) into `columns` × `rows`
// cells of `cell` pixels, keeping its shape and centring it; otherwise it fills the area.
PreviewFit preview_fit(std::uint16_t columns, std::uint16_t rows, tui::Size cell, std::optional<std::uint32_t> width,
                       std::optional<std::uint32_t> height);

void image_preview_box(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state,
                       const PreviewContent& content, HitAreas& hits, const ViewContext& context);

void attachment_view_overlay(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state,
                             const ViewContext& context, HitAreas& hits, const Overlay::AttachmentViewer& viewer);

void staged_image_overlay(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state,
                          const ViewContext& context, HitAreas& hits);

}  // namespace ovla::app::views
