// The censor mask: how a listed word is shown on screen.
#pragma once

#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vx::matcher {

// Masks a phrase character by character (each character becomes itself or
// "*"). Initial keeps the first character of each space-separated word;
// Vowels hides the lower-case ASCII vowels, or, in a phrase without any,
// keeps only the first character and the spaces. Any UTF-8 is accepted.
std::string censor_phrase(std::string_view phrase, settings::CensorStyle style);

}  // namespace vx::matcher
