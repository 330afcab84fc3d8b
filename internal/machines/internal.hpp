// What the change files of the machine configuration share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"

namespace kel::machines::detail {

// A machine's audit image: the model's JSON without its secret settings.
std::string auditJSON(const model::Machine& m);
// The one field error as an error value.
kel::Err refuse(std::string_view field, std::string_view message);
// Refuses (422 on name) a name another machine than exceptID has, in any case.
kel::Err checkName(const core::Context& ctx, store::Q& q, std::string_view name, int64_t exceptID);
// Inserts m, reads it back and audits its creation, on tx.
Result<model::Machine> insertMachine(const core::Context& ctx, store::Q& tx, std::string_view user,
                                     const model::Machine& m);

}  // namespace kel::machines::detail
