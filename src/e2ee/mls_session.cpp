#include "e2ee/mls_session.h"

#include <utility>

namespace zandrel::e2ee {

MlsSession::~MlsSession() {
  drop_mls_identity(identity);
  group = MlsGroup{};
  current_keys.reset();
  previous_keys.reset();
}

bool is_member(const MlsSession& mls) { return mls.current_keys.has_value() && !mls.group.inactive; }

void rotate_frame_keys(MlsSession& mls, FrameKeys next) {
  std::optional<FrameKeys> old_current = std::exchange(mls.current_keys, std::move(next));
  mls.previous_keys.reset();
  mls.previous_keys = std::move(old_current);
}

void clear_frame_keys(MlsSession& mls) {
  mls.current_keys.reset();
  mls.previous_keys.reset();
}

}  // namespace zandrel::e2ee
