// Nothing left pending: the line builder and hint_text have landed (bubble_geometry.hpp, hints.hpp).
