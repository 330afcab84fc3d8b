// The SQL migration files of folder migrations, carried inside the program (kel_embed).
#pragma once

#include <vector>

#include "internal/core/embed.hpp"

namespace kel::store::migrations {

const std::vector<core::EmbeddedFile>& EmbeddedFiles();

}  // namespace kel::store::migrations
