#include "core/store/db/dispatch.hpp"

#include "core/store/db/requests.hpp"

namespace ovla::core {
namespace {

using platform::runtime::Task;
using platform::sqlite::Connection;
using platform::sqlite::Database;

// The reply slot may have been dropped by a caller that stopped waiting: the result is discarded.
template <class T>
void answer(StoreReply<T>& reply, StoreResult<T> result) {
  (void)reply.send(std::move(result));
}

// One handler per request kind. Each names its job before awaiting it: g++ 12 destroys a lambda
// temporary with non-trivial captures twice when it sits inside a co_await expression.

Task<void> handle(Database& db, StoreRequest::ClaimProfile& request) {
  auto job = [profile = request.profile](Connection& c) { return db_claim_profile(c, profile); };
  answer(request.reply, co_await db.run(std::move(job)));
}

// The task answers Close itself and never hands it here.
Task<void> handle(Database&, StoreRequest::Close&) { co_return; }

}  // namespace

Task<void> db_handle_request(Database& db, StoreRequest& request) {
  return std::visit([&db](auto& kind) { return handle(db, kind); }, request.kind);
}

Task<StoreResult<void>> db_close(Database& db) {
  auto closed = co_await db.close();
  if (!closed) co_return std::unexpected(StoreError::database(closed.error()));
  co_return StoreResult<void>{};
}

}  // namespace ovla::core
