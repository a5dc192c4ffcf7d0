// The member names each field is read from, first name first. Readers and the
// detail writers are generated from these tables so a name is written only once.
#ifndef TPHRM_KEYS_H
#define TPHRM_KEYS_H

// Items and library entries.
#define TPHRM_ITEM_TEXTS(X)                                                   \
  X(title, "title", "Title", "name", "Name", "FileName", "fileName")          \
  X(imdb_id, "imdb_id", "imdbId", "imDbID", "IMDbId", "IMDbID", "imdb")       \
  X(poster_url, "poster_url", "posterUrl", "PosterUrl", "poster")             \
  X(backdrop_url, "backdrop_url", "backdropUrl", "BackdropUrl", "PictureUrl") \
  X(plot, "plot", "Plot", "description")                                      \
  X(path, "path", "Path")                                                     \
  X(folder, "folder", "Folder", "parent")                                     \
  X(backend_id, "backend_id", "backend", "BackendId")                         \
  X(air_date, "air_date", "airDate", "AirDate")                               \
  X(server_key, "server_key", "key", "ServerKey")
// The first argument is the struct field, the others are the names to try in order. Expanded the
// way parse_source does it, the field must be an int32_t, because read_int writes through a
// pointer of that type.
#define TPHRM_ITEM_INTS(X)                                        \
  X(year, "year", "Year")                                         \
  X(runtime_min, "runtime_min", "runtime", "duration_min", "Duration") \
  X(season, "season", "Season")                                   \
  X(episode, "episode", "Episode")
// These need 64 bits: a millisecond timestamp of today or a file over 2147483647 bytes does not
// fit the int32_t of the table above.
#define TPHRM_ITEM_LLS(X)                        \
  X(size, "size", "Size")                        \
  X(mtime_ms, "mtime_ms", "mtime", "modified_ms")
// A bare list without a field name, in the form a Keys initializer takes, unlike the X tables
// around it.
#define TPHRM_ITEM_ADDED_KEYS "added_ms", "added", "date_added_ms"
// Both fields start at -1.0 and read_double leaves them alone when no name yields a number, so
// put_real_or_null later writes null for them.
#define TPHRM_ITEM_DOUBLES(X)                                  \
  X(duration_s, "duration_s", "durationSeconds", "duration")   \
  X(rating, "rating", "Rating")
// The fields are int32_t, not bool. matched starts at -1 and so can also say "not given", while
// the other three start at 0.
#define TPHRM_ITEM_BOOLS(X)                          \
  X(matched, "matched", "isMatched")                 \
  X(unmatched, "unmatched", "isUnmatched")           \
  X(is_audio_only, "is_audio_only", "isAudioOnly")   \
  X(is_cue_track, "is_cue_track", "isCueTrack")
// "key" is also a name of server_key in the item texts, so one member can supply both. The order
// here decides which member gives the id when both are present.
#define TPHRM_ITEM_ID_KEYS "id", "key"

// Sources.
#define TPHRM_SOURCE_TEXTS(X)                                            \
  X(key, "key")                                                          \
  X(uri, "uri")                                                          \
  X(url, "url")                                                          \
  X(quality, "quality")                                                  \
  X(codec, "codec")                                                      \
  X(extension, "extension", "Extension")                                 \
  X(subtitle_languages, "subtitle_languages", "subtitleLanguages")
// All four start at -1 for "not given", and rank_of relies on the difference: only an explicit 0
// in active is penalised, and only an explicit 1 in the others earns a bonus.
#define TPHRM_SOURCE_BOOLS(X)                                   \
  X(active, "active", "isActive", "Active")                     \
  X(hdr, "hdr", "isHDR", "IsHDR", "is_hdr")                     \
  X(hevc, "hevc", "isHEVC", "IsHEVC", "is_hevc")                \
  X(dolby, "dolby", "isDolbyAtmos", "IsDolbyAtmos", "is_dolby")
// A width or height that stays at -1 makes rank_of treat the picture size as unknown, which costs
// more than any real size does.
#define TPHRM_SOURCE_INTS(X)                                  \
  X(audio_channels, "audio_channels", "audioChannelCount")    \
  X(width, "width", "videoWidth", "Width")                    \
  X(height, "height", "videoHeight", "Height")                \
  X(content_source, "content_source", "contentSource")        \
  X(subtitle_count, "subtitle_count", "subtitleCount")
// Kept apart from the table above because size is an int64_t and goes through read_ll.
#define TPHRM_SOURCE_LLS(X) X(size, "size", "Size")

// Watch entries.
#define TPHRM_WATCH_TEXTS(X)                                           \
  X(item_id, "item_id", "ItemId", "id")                                \
  X(imdb_id, "imdb_id", "imdbId", "IMDbId", "imDbID", "IMDbID")        \
  X(source, "source", "Source", "src")                                 \
  X(key, "key", "Key")
// "p5" and "p6" come last, so they count only when the plain names give no readable integer.
#define TPHRM_WATCH_INTS(X)                 \
  X(season, "season", "Season", "p5")       \
  X(episode, "episode", "Episode", "p6")
// The general names "value" and "Value" stand behind the specific ones, so a real fraction member
// is preferred when both are there.
#define TPHRM_WATCH_DOUBLES(X)                                              \
  X(position_s, "position_s", "position", "Position", "positionSeconds")    \
  X(fraction, "fraction", "Fraction", "value", "Value")                     \
  X(duration_s, "duration_s", "duration", "Duration", "durationSeconds")
// finished starts at -1, so an entry that says nothing stays distinct from one that says false.
#define TPHRM_WATCH_BOOLS(X) X(finished, "finished", "Finished", "isFinished")
// read_ll keeps only the leading digits of a string, so "2024-03-01" would give 2024; a date text
// needs parse_updated.
#define TPHRM_WATCH_LLS(X)                                              \
  X(size, "size", "Size", "p7")                                         \
  X(updated_ms, "updated_ms", "UpdatedAt", "updatedAt", "recordUpdated")

// Basics of the server home.
#define TPHRM_BASIC_TEXTS(X)                                                 \
  X(imdb_id, "IMDbId", "imdbId", "imDbID", "IMDbID", "imdb_id", "imdb")      \
  X(title, "Title", "title")                                                 \
  X(poster_url, "PosterUrl", "posterUrl", "Poster")                          \
  X(picture_url, "PictureUrl", "pictureUrl")                                 \
  X(plot, "Plot", "plot")
// The capitalised spelling leads here, the reverse of the item tables. That matters when an object
// has both spellings, since an exact match beats one that ignores case.
#define TPHRM_BASIC_INTS(X)           \
  X(year, "Year", "year")             \
  X(runtime_min, "Duration", "duration")
// Lookup through Obj::get already ignores ASCII case, but "is_tv" differs in its letters and so
// needs its own entry.
#define TPHRM_BASIC_BOOLS(X) X(is_tv, "IsTVShow", "isTVShow", "is_tv")

// Server continues.
#define TPHRM_CONTINUE_IMDB "IMDbId", "imdbId", "imDbID", "IMDbID", "imdb_id"
#define TPHRM_CONTINUE_INTS(X)     \
  X(season, "Season", "season")    \
  X(episode, "Episode", "episode")
#define TPHRM_CONTINUE_LLS(X) X(size, "Size", "size")

// Store.
#define TPHRM_FAVOURITE_TEXTS(X)                            \
  X(token, "token", "Token")                                \
  X(metadata, "metadata", "Metadata")                       \
  X(display_name, "display_name", "DisplayName", "display")
// ids is one Text rather than a list, so it is cut at kTextMax bytes like any other text, and ids
// beyond that are lost.
#define TPHRM_PLAYLIST_TEXTS(X)                               \
  X(key, "key", "Key")                                        \
  X(name, "name", "Name")                                     \
  X(ids, "imdbids", "ids", "Ids", "value", "Value")

// Autoplay settings: switches, then values.
#define TPHRM_AUTOPLAY_BOOLS(X)                                                   \
  X(ap_fixed, "use_fixed_present_before", "useFixedPresentBefore")                \
  X(ap_pct, "use_percentage_present_before", "usePercentagePresentBefore")        \
  X(ap_countdown, "enable_counting_down", "EnableCountingDown")                   \
  X(ap_autoplay, "automatic_play_next", "AutomaticPlayNext")
// These fields sit in State and start at 0.0, not -1, so a missing value cannot be told from a
// zero.
#define TPHRM_AUTOPLAY_DOUBLES(X)                                                 \
  X(ap_fixed_dur_s, "present_before_duration_s", "PresentBeforeEndingDuration")   \
  X(ap_pct_val, "present_before_percentage", "PresentBeforeEndingPercentage")     \
  X(ap_countdown_s, "countdown_duration_s", "CountdownDuration")

#endif
