# Media datagram header and opening (ChaCha20-Poly1305 IETF with the header as associated data).
tw_library(tw_decryption SOURCES decryption.cpp PUBLIC_LIBS PkgConfig::SODIUM spdlog::spdlog)
tw_test(tw_decryption_test SOURCES decryption_test.cpp LIBS tw_decryption LABELS tsan)
