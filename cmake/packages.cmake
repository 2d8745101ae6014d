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
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs objdetect dnn GLOBAL)
find_package(Boost REQUIRED GLOBAL)

# --- packages of the board program, the supervisor, the plug-in and the stand-ins ---
#   PkgConfig::LIBCONFIGXX  libconfig++ (configuration files)
#   PkgConfig::JANSSON      jansson (JSON control protocol)
#   PkgConfig::TINYXML2     tinyxml2 (ONVIF glue)
#   PkgConfig::LIBRTMP      librtmp (streaming-server stand-in)
#   PkgConfig::LIBDRM       libdrm (display stand-in)
#   PkgConfig::INIREADER    INIReader (tracker settings)
#   Eigen3::Eigen           (tracker)
#   RapidJSON               (Merid settings store; RAPIDJSON_INCLUDE_DIRS)
#   BZip2::BZip2            (update archives)
#   PkgConfig::MOSQUITTO    libmosquitto (the plug-in's MQTT tracking link)
#   PkgConfig::ARAVIS       aravis 0.8 (GigE Vision camera, simulator output)
#   PkgConfig::LIBRABBITMQ  librabbitmq (Merid upload notices over AMQP)
#   Qt5::Core               Qt5Core 5.15 (its JSON classes read the TRVX settings file); an
#                           imported target, so its headers come in as SYSTEM. Qt is built with
#                           "reduce relocations": its code must be position independent (-fPIC,
#                           not -fPIE); the target carries -fPIC in its compile options, which
#                           reaches every target that compiles against its headers.
#                           QT_NO_KEYWORDS: Qt's "slots"/"signals"/"emit" macros would
#                           rewrite our own names (qbxr_cfg's "slots").
pkg_check_modules(LIBCONFIGXX REQUIRED IMPORTED_TARGET GLOBAL libconfig++)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET GLOBAL jansson)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET GLOBAL tinyxml2)
pkg_check_modules(LIBRTMP REQUIRED IMPORTED_TARGET GLOBAL librtmp)
pkg_check_modules(LIBDRM REQUIRED IMPORTED_TARGET GLOBAL libdrm)
pkg_check_modules(INIREADER REQUIRED IMPORTED_TARGET GLOBAL INIReader)
find_package(Eigen3 3.3 REQUIRED NO_MODULE GLOBAL)
find_package(RapidJSON CONFIG REQUIRED GLOBAL)
find_package(BZip2 REQUIRED GLOBAL)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
pkg_check_modules(ARAVIS REQUIRED IMPORTED_TARGET GLOBAL aravis-0.8)
pkg_check_modules(LIBRABBITMQ REQUIRED IMPORTED_TARGET GLOBAL librabbitmq)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core GLOBAL)
set_property(TARGET Qt5::Core APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_NO_KEYWORDS)
# libyuv::libyuv  libyuv (the 2D engine stand-in's conversions and scaling, the encoder
#                 stand-in's colour conversion). Debian ships
#                 no pkg-config or CMake file for it, so it is found by hand.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY NAMES yuv REQUIRED)
add_library(libyuv::libyuv UNKNOWN IMPORTED GLOBAL)
set_target_properties(libyuv::libyuv PROPERTIES IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
# --- end packages of the board program, the supervisor, the plug-in and the stand-ins ---
