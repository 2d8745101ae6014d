# Third-party packages of the media library, the platform stand-ins and their
# tests, found once for the whole tree as imported targets (GLOBAL, so every
# folder and the tests link the same targets):
#   PkgConfig::FFMPEG   libavformat libavcodec libavutil libswresample libswscale
#   PkgConfig::ALSA     libasound
#   OpenSSL::Crypto / OpenSSL::SSL
#   opencv_core opencv_imgproc opencv_imgcodecs opencv_objdetect (include folders as SYSTEM)
#   Boost::headers      (interprocess message queues of the frame queue)
# A missing package fails at configure time.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL
  libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET GLOBAL alsa)
find_package(OpenSSL REQUIRED GLOBAL)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs objdetect GLOBAL)
find_package(Boost REQUIRED GLOBAL)
