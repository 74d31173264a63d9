# How a unity build (OVLA_UNITY) batches the files of each target; read by ovla_unity_batches().
#
# OVLA_UNITY_SOLO: files compiled on their own. image_decode_stb compiles stb_image's implementation,
# whose macros and file-local names must not reach its neighbours; g++ 12 takes minutes on a batch
# holding paste_flow_test and tty_clipboard_test, seconds on each alone.
set(OVLA_UNITY_SOLO
  main/system/image_decode_stb.cpp
  main/system/tests/paste_flow_test.cpp
  main/system/tests/tty_clipboard_test.cpp
)

# Files of one target that define the same file-local name (the name follows each line) go to
# different batches. A unity build that fails with a redefinition or an ambiguous name between two
# files of a target wants a line here (or one of the names changed).
ovla_unity_apart(platform/tui/buffer.cpp platform/tui/writer.cpp)  # replacement
ovla_unity_apart(platform/signal/aes.cpp platform/signal/aes_gcm_siv.cpp)  # CtxFree
ovla_unity_apart(platform/signal/ratchet_keys.cpp platform/signal/sender_keys.cpp)  # chain_hmac
ovla_unity_apart(platform/signal/protocol_message.cpp platform/signal/sender_keys.cpp)  # version_byte
ovla_unity_apart(platform/signal/spqr/ratchet.cpp platform/signal/spqr/state_codec.cpp)  # corrupt
ovla_unity_apart(platform/signal/tests/sealed_sender_tests.cpp platform/signal/tests/sender_keys_tests.cpp)  # unhex
ovla_unity_apart(platform/signal/zkgroup/auth_credential.cpp platform/signal/zkgroup/group_params.cpp
  platform/signal/zkgroup/profile_key_presentation.cpp)  # bad, put, le64
ovla_unity_apart(platform/signal/zkgroup/tests/auth_credential_tests.cpp
  platform/signal/zkgroup/tests/profile_key_presentation_tests.cpp platform/signal/zkgroup/tests/zkgroup_tests.cpp)  # unhex
ovla_unity_apart(core/memstore/mem_apply.cpp core/memstore/mem_requests.cpp)  # timestamp_out_of_range
ovla_unity_apart(core/demo/tests/backend_test.cpp core/demo/tests/sim_test.cpp)  # epoch
ovla_unity_apart(app/actions/action.cpp app/settings/settings.cpp)  # table
ovla_unity_apart(app/ui/emoji/modes.cpp app/ui/text/sanitize.cpp)  # is_control
ovla_unity_apart(app/ui/emoji/frame_passes.cpp app/ui/emoji/modes.cpp app/ui/emoji/reactions.cpp)  # starts_with_regional_indicator, vs16
ovla_unity_apart(app/ui/tests/message_text_test.cpp app/ui/tests/reactions_test.cpp)  # person
ovla_unity_apart(app/update/navigation.cpp app/update/update_check.cpp)  # saturating_add
ovla_unity_apart(app/update/palette.cpp app/update/pickers.cpp)  # entry
ovla_unity_apart(app/views/input_box.cpp app/views/messages_pane.cpp)  # clamp16
ovla_unity_apart(app/views/bubble_geometry.cpp app/views/message_list.cpp app/views/messages_pane.cpp)  # minus
ovla_unity_apart(app/views/list_context.cpp app/views/viewport.cpp)  # same_key
ovla_unity_apart(app/views/tests/conversation_frames_test.cpp app/views/tests/kept_rows_test.cpp)  # conversation_state
ovla_unity_apart(app/worker/tests/store_worker_store_test.cpp app/worker/tests/store_worker_test.cpp)  # alice, with_alice
ovla_unity_apart(service/proto/tests/decode_errors_test.cpp service/proto/tests/encoding_test.cpp
  service/proto/tests/rendering_test.cpp)  # Case
ovla_unity_apart(service/proto/tests/decode_errors_test.cpp service/proto/tests/sync_transport_test.cpp)  # kPrefix
ovla_unity_apart(service/http/cdn.cpp service/http/response.cpp)  # target
ovla_unity_apart(service/http/tests/response_test.cpp service/http/tests/send_replies_test.cpp)  # ws
ovla_unity_apart(service/websocket/message_pipe.cpp service/websocket/task.cpp)  # target
ovla_unity_apart(service/websocket/debug.cpp service/websocket/task.cpp)  # optional_text, optional_number
ovla_unity_apart(service/account/account_manager.cpp service/account/provisioning_pipe.cpp)  # target
ovla_unity_apart(service/sender/encrypt.cpp service/sender/sender.cpp)  # base64
ovla_unity_apart(service/sender/sender.cpp service/sender/upload.cpp)  # kTarget
ovla_unity_apart(client-store/tests/contents_test.cpp client-store/tests/row_spans_test.cpp)  # uuid
ovla_unity_apart(client-store/tests/groups_test.cpp client-store/tests/row_spans_test.cpp)  # Groups
ovla_unity_apart(backend/convert/content.cpp backend/convert/outgoing.cpp backend/convert/peer_times.cpp)  # kTarget
ovla_unity_apart(main/startup/config.cpp main/startup/config_write.cpp)  # split_key
ovla_unity_apart(main/startup/files.cpp main/startup/frame_log.cpp)  # write_all
ovla_unity_apart(main/system/paste.cpp main/system/paste_flow.cpp)  # error_of
ovla_unity_apart(main/system/paste_flow.cpp main/system/tty_clipboard.cpp)  # append
ovla_unity_apart(main/system/tests/clipboard_protocol_test.cpp main/system/tests/paste_test.cpp)  # Kind
