#pragma once
// TOML renderings the app needs without a TOML library: a basic string with its escapes and a
// float in TOML's form. The configuration writer and the template use the same forms.

#include <string>
#include <string_view>

namespace ovla::app {

// A TOML basic string: double quotes, with \" \\ \b \t \n \f \r and \uXXXX for other control
// characters and DEL.
std::string toml_string_quote(std::string_view text);

// A TOML float: the shortest decimal form that reads back the same, always with a fraction or
// exponent ("300.0", "1.5", "1e+20"), or "inf", "-inf", "nan".
std::string toml_float_text(double value);

}  // namespace ovla::app
