#pragma once
// The system's user texts, by code. A component refuses with a code and its parameters (CodedError); the
// words of an error are written where the answer leaves the program (the command registry's answer, the
// phone and relay protocols), and a text that is itself what a component answers (a reply, an event's
// words, a status) is rendered where it is made. Either way through render(): callers branch on the code,
// so a rewording changes no behaviour. The words themselves live in texts.cpp, one entry per code.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor {

// Grouped by the area that answers them; each entry's comment names its parameters in order.
enum class TextCode : std::uint16_t {
  // ---- shared ----
  PoisonedLock,                    // a holder failed inside a lock the operation needed
  Detail,                          // {0}: a lower layer's own text, passed on as it stands
  ListSeparator,                   // between the items of a list in a text
  TempFolderNotMade,               // {0}: the file system's reason
  ConfigFolderNotMade,             // {0}: the file system's reason
  FileUnread,
  FileNotCreated,                  // {0}: the file system's reason
  FileNotWritten,                  // {0}: the file system's reason
  FileNotWrittenAt,                // {0}: the file, {1}: the reason
  ImageNotFound,                   // {0}: the path
  ImageTypeUnsupported,            // {0}: the extension
  NoImageChosen,
  ImageUnread,                     // {0}: the reason
  RequestFailed,                   // {0}: the transport's failure
  ModelConfigUnloaded,             // {0}: the configuration's error
  ModelConfigUnbound,

  // ---- media: outside programs, subtitles, video and audio, images ----
  MediaOutputFolderNotMade,        // {0}: the file system's reason
  MediaProgramMissing,             // {0}: the program, {1}: the program again, {2}: the tools folder
  MediaProgramFailed,              // {0}: the step, {1}: Some(<exit code>) or None, {2}: the tail of its error output
  MediaProgramNotStarted,          // {0}: the step, {1}: the system's reason
  MediaProgramCancelled,           // {0}: the step
  MediaProgramTimedOut,            // {0}: the step, {1}: the bound in hours
  MediaSubtitlesNotSerialized,     // {0}: the encoder's message
  SubtitleCancelled,
  SubtitleTaskFailed,              // {0}: why the window's task did not complete
  SubtitleSourceAsr,               // the source named in SubtitleDone
  SubtitleSourceEmbedded,
  SubtitleSourcePlatform,
  SubtitleSourceUnknown,
  SubtitleTempFolderNotOurs,
  SubtitleRecognizing,             // a progress line
  SubtitleNoSpeech,
  SubtitleProbingLocal,            // a progress line
  SubtitleStepProbeMedia,          // a step's name in the failures above
  SubtitleExportingEmbedded,       // a progress line
  SubtitleStepExportEmbedded,
  SubtitleNoTextNoAudio,
  SubtitleExtractingAudio,         // a progress line
  SubtitleStepExtractAudio,
  SubtitleProbingAddress,          // a progress line
  SubtitleStepVideoInfo,
  SubtitleYtdlpUnreadable,         // {0}: the reader's message
  SubtitleDownloadingPlatform,     // a progress line; {0}: the language
  SubtitleDownloadingAutomatic,    // a progress line; {0}: the language
  SubtitleStepDownloadSubs,
  SubtitleDownloadingAudio,        // a progress line
  SubtitleStepDownloadAudio,
  SubtitleAudioMissing,
  SubtitleConvertingAudio,         // a progress line
  SubtitleStepConvertAudio,
  SubtitleFfprobeUnreadable,       // {0}: the reader's message
  SubtitleFfprobeNotObject,
  SubtitleDone,                    // {0}: the source (SubtitleSource…), {1}: the cues
  SubtitleFailed,                  // {0}: why
  SubtitleInputEmpty,
  SubtitleInputUnrecognized,       // {0}: the input
  SubtitleRecognizerMissing,
  VideoFileMissing,                // {0}: the path
  VideoInfoUnread,                 // {0}: the file system's reason
  VideoTooLarge,
  VideoFfprobeUnreadable,          // {0}: the reader's message
  VideoStepProbe,                  // a step's name in the failures above
  VideoAudioExtensionTwo,
  VideoAudioFormatMismatch,        // {0}: the format asked for, {1}: the output's extension
  VideoStepExtractAudio,
  MediaOutputIsFile,
  VideoFrameIntervalOutOfRange,
  VideoStepFrames,
  VideoOutputFolderUnread,         // {0}: the file system's reason
  VideoStepCompress,
  VideoGifExtension,
  VideoStepGifPalette,
  VideoStepGif,
  VideoStartOutOfRange,
  VideoEndBeforeStart,
  VideoStepTrim,
  VideoAudioExtensionFour,
  VideoStepConvertAudio,
  MediaImageExtensionSix,
  MediaImageExtensionFive,
  MediaImageUndecodable,           // a decoder that failed without words
  MediaImageOutputNotMade,         // {0}: the system's reason
  MediaImageJpegNotEncoded,        // {0}: the encoder's reason
  MediaImagePngNotEncoded,         // {0}: the encoder's reason
  MediaImageNotEncoded,            // {0}: the encoder's or the system's reason
  MediaImageOutputSizeUnread,      // {0}: the system's reason
  MediaImageOpenFailedAt,          // {0}: the path, {1}: why
  MediaImageOutputsCollide,        // {0}: the output
  MediaImageOutputOverwritesInput, // {0}: the output
  MediaImageInfoUnread,            // {0}: the file system's reason
  MediaImageTooLarge,
  MediaImageSizeUnread,            // {0}: the reader's reason
  MediaImageTooManyPixels,         // {0}: width, {1}: height
  MediaImageOpenFailed,            // {0}: why
  MediaImageSizeNotPositive,
  MediaImageDirectionInvalid,
  MediaImageStitchTooManyPixels,
  MediaImageTargetFormatInvalid,

  // ---- pdf: editing, text, the render bridge ----
  PdfFormatUnsupported,
  PdfDocumentTextFailed,           // {0}: the reader's reason
  PdfPageOutOfRange,               // {0}: the page asked for, {1}: the page count
  PdfRotationInvalid,
  PdfLoadFailed,                   // {0}: the reader's reason
  PdfNoValidPages,
  PdfSaveFailed,                   // {0}: the writer's reason
  PdfNoPageGiven,
  PdfCompressedSaveFailed,         // {0}: the writer's reason
  PdfNoneChosen,
  PdfLoadFailedAt,                 // {0}: the path, {1}: the reader's reason
  PdfPagesUnread,                  // {0}: the reader's reason
  PdfNoPagesRoot,
  PdfMergedSaveFailed,             // {0}: the writer's reason
  PdfFileNotOpened,
  PdfImageNotOfFormat,             // {0}: the format's name
  PdfFileTooLarge,
  PdfImageSizeUnread,              // {0}: the path, {1}: the reader's reason
  PdfImageTooManyPixels,           // {0}: width, {1}: height, {2}: the limit in ten thousands
  PdfImageNotEmbedded,             // {0}: the path, {1}: the reason
  PdfImagePageNotWritten,          // {0}: the path, {1}: the reason
  PdfRenderRequestUnknown,         // {0}: the request's id
  PdfInputMissing,                 // {0}: the path
  PdfInputInfoUnread,              // {0}: the file system's reason
  PdfInputTooLarge,                // {0}: the limit in MB
  PdfOutputExtension,
  PdfOutputFolderMissing,          // {0}: the folder
  PdfTextLayerUnread,              // a page's failure in PdfPageTextFailed
  PdfPageUnread,
  PdfPageTextFailed,               // a page's block in the extracted text; {0}: the page, {1}: why
  PdfRenderNotReady,
  PdfTooLargeToRender,             // {0}: the limit in MB
  PdfRenderReadFailed,             // {0}: the path, {1}: the system's reason
  PdfRenderNotQueued,              // {0}: the page's reason
  PdfRenderChannelBroken,
  PdfRenderPageUndecodable,        // {0}: the page, {1}: the decoder's reason
  PdfRenderFailed,                 // {0}: why
  PdfTextFailed,                   // {0}: why
  PdfRenderTimedOut,
  PdfRenderBusy,

  // ---- office: reading and editing documents and workbooks ----
  OfficeDeckNoSlides,              // {0}: the path
  OfficePartUnread,                // {0}: the part, {1}: why
  OfficeDeckPictureSized,          // a slide's picture line; {0}: file, {1}: width, {2}: height, {3}: bytes
  OfficeDeckPicture,               // {0}: file, {1}: bytes
  OfficeDeckNotes,                 // {0}: the slide's notes, quoted
  OfficeNotADocument,              // {0}: the path
  OfficeOdfNoContent,              // {0}: the format, {1}: why
  OfficeOdsNotXml,                 // {0}: the parser's description
  OfficeOdsNoSheet,
  OfficeSheetTooManyCells,         // {0}: the limit
  OfficeSheetTooMuchText,          // {0}: the most bytes of cell text read
  OfficeSharedStringsTooLarge,     // {0}: the most bytes of shared strings read
  OfficePdfNoOcrEngine,
  OfficePdfOcrPageFailed,          // a page's block; {0}: the page, {1}: why
  OfficePdfScannedNoOcr,           // {0}: the path, {1}: why
  OfficePdfScannedNothingRead,     // {0}: the path
  OfficePdfOcrFailedNote,          // after OfficePdfScannedNothingRead; {0}: the engine's first failure
  OfficePdfOcrPagesNote,           // in the OCR text's head; {0}: the pages, {1}: those read
  OfficePdfPagesLeftOver,          // {0}: the pages left, {1}: the limit
  OfficePdfTooLarge,               // {0}: the size, {1}: the limit
  OfficePdfUnread,                 // {0}: why
  OfficePdfReadTooLarge,           // {0}: the limit
  OfficePdfInvalid,
  OfficePdfReadStopped,            // the in-process reading of a PDF stopped: the tool's time ended
  OfficePdfPageTooManyOperators,   // {0}: the page, {1}: the most drawing operators a page may have
  OfficePdfTooManyOperators,       // {0}: the first page not read, {1}: the most drawing operators of a document
  OfficePdfPageContentTooLarge,    // {0}: the page, {1}: the most bytes a page's contents may unpack to
  OfficePdfContentTooLarge,        // {0}: the first page not read, {1}: the most bytes of a document's contents
  OfficePdfPageTooManyDraws,       // {0}: the page, {1}: the most forms and images a page may draw
  OfficePdfTooManyDraws,           // {0}: the first page not read, {1}: the most forms and images of a document
  OfficePdfPagesNotRead,           // {0}: the first page not read, {1}: the document's pages, {2}: the most read
  OfficePdfLocked,
  OfficeSheetAreaTooLarge,         // {0}: rows, {1}: columns, {2}: the limit
  OfficeBookTooManyCells,          // {0}: the most cells of all used ranges of a workbook
  OfficeBookTooMuchText,           // {0}: the most bytes of cell text of a workbook
  OfficeTableLayoutTooLarge,       // {0}: the most bytes of a document's tables laid out
  OfficeSheetLayoutTooLarge,       // {0}: the most bytes of a workbook's sheet tables laid out
  OfficeXlsxNotOpened,             // {0}: why
  OfficeXlsxSheetUnread,           // {0}: the sheet, {1}: why
  OfficeSheetUnread,               // {0}: the sheet, {1}: why
  OfficeXlsNotOpened,              // {0}: why
  OfficeOdsNotOpened,              // {0}: why
  OfficeExcelNotOpened,            // {0}: why
  OfficeDocxNoDocument,            // {0}: why
  OfficeXlsFileMissing,
  OfficeXlsNoMemory,
  OfficeXlsBadHeader,
  OfficeXlsNoWorkbook,
  OfficeXlsCharset,
  OfficeXlsDamaged,                // {0}: the reader's code
  OfficeXlsStreamTooLong,          // {0}: the stream's size, {1}: the file's
  OfficeXlsSheetTooLarge,          // {0}: rows, {1}: columns
  OfficeXlsTooManyCells,
  OfficeXlsPassword,
  OfficeXlsReaderMissing,          // {0}: the program
  OfficePartNotXml,                // {0}: the part, {1}: the parser's description
  OfficeFindEmpty,
  OfficeFindNothing,               // {0}: the text looked for
  OfficeXlsxNotSaved,              // {0}: why
  OfficeXlsxNoWorkbook,
  OfficeSheetNameNotSet,           // {0}: why
  OfficeSheetNotAdded,
  OfficeHeaderNotWritten,          // {0}: why
  OfficeNumberNotWritten,          // {0}: why
  OfficeTextNotWritten,            // {0}: why
  OfficeOutsideSheet,              // the reason in the three above
  OfficeXmlUnparsed,               // {0}: the offset, {1}: the parser's description
  OfficeSheetNoPart,
  OfficeFileNotOpened,             // {0}: the system's reason
  OfficeZipUnread,                 // {0}: the archive's reason
  OfficeZipNoEntry,                // {0}: the entry
  OfficeZipEntryMissing,           // {0}: the entry, {1}: the archive's reason
  OfficeZipEntryTooLarge,          // {0}: the entry, {1}: its size, {2}: the limit
  OfficeZipBomb,                   // {0}: the entry, {1}: its size, {2}: packed
  OfficeZipArchiveBomb,            // {0}: member, {1}: bytes of the members read so far, {2}: their compressed bytes
  OfficeZipTotalTooLarge,          // {0}: the entry, {1}: the limit
  OfficeZipEntryUnread,            // {0}: the entry, {1}: why
  OfficeZipEntryLength,            // {0}: the entry
  OfficeZipEntryNotUtf8,           // {0}: the entry

  // ---- cloud media: speech to text, generation, voice ----
  CloudSttRequestFailed,           // {0}: why
  CloudSttStatus,                  // {0}: the status and its reason, {1}: the service's message
  CloudSttReplyUnread,             // {0}: why
  CloudSttReplyUnparsed,           // {0}: the reader's message
  SttModelDirNotMade,              // {0}: the file system's reason
  SttRecognitionCancelled,
  SttFileTaskFailed,               // {0}: why the window's task did not complete
  CloudReplyTooLarge,              // {0}: the limit, {1}: the address
  CloudModelNotUnderProvider,      // {0}: the kind, {1}: provider, {2}: model, {3}: CloudUnbound's text
  CloudModelAmbiguous,             // {0}: the kind, {1}: model, {2}: the providers, {3}: the kind
  CloudProviderNoKey,              // {0}: provider
  CloudProviderKeyControl,         // {0}: provider
  CloudProviderNoBaseUrl,          // {0}: provider
  CloudModelNotFound,              // the head of CloudUnbound; {0}: the kind, {1}: model
  CloudKindNotBound,               // the head of CloudUnbound; {0}: the kind
  CloudUnbound,                    // {0}: the head, {1}: the kind
  CloudUnboundModelUnknown,        // {0}: model
  CloudUnboundCandidates,          // {0}: how many, {1}: them
  CloudUnboundNoCandidates,        // {0}: the kind
  CloudReplyNotJson,               // {0}: the address, {1}: the reader's message, {2}: the body
  CloudFileNotMade,                // {0}: the path, {1}: the system's reason
  CloudDownloadNotHttps,           // {0}: the link
  CloudDownloadFailed,             // {0}: why
  CloudDownloadTooLarge,           // {0}: the limit, {1}: the link
  CloudDownloadStatus,             // {0}: the status and its reason
  CloudDownloadEmpty,              // {0}: the link
  CloudNoDataFolder,
  CloudOutputFolderNotMade,        // {0}: the folder, {1}: the file system's reason
  CloudImageBase64Invalid,         // {0}: the offset
  CloudImageBase64Empty,
  CloudImageNoData,
  CloudImageNone,
  CloudImagesMade,                 // {0}: how many, {1}: their files, one a line
  CloudVideoNoTask,
  CloudVideoPollTimedOut,          // {0}: the task, {1}: the wait, {2}: its last status
  CloudVideoCancelled,             // {0}: the task, {1}: its last status
  CloudVideoNoStatus,
  CloudVideoFailed,                // {0}: the task, {1}: its status
  CloudVideoNoFile,                // {0}: the task
  CloudVideoNoLink,                // {0}: the file
  CloudVideoMade,                  // {0}: the task, {1}: the file, {2}: its size
  VoiceTextEmpty,
  VoiceReferenceMissing,           // {0}: the path
  VoiceReferenceFormat,
  VoiceNoModel,
  VoiceOutputExtension,
  VoiceNoM4a,
  VoiceRequestFailed,              // {0}: why
  VoiceStatus,                     // {0}: the status and its reason, {1}: the service's words
  VoiceReplyUnread,                // {0}: why
  VoiceWrongFormat,                // {0}: the format asked for, {1}: the one found (or VoiceUnknownFormat)
  VoiceUnknownFormat,
  VoiceNotWritten,                 // {0}: the file system's reason
  VoiceReferenceUnused,            // {0}: the voice

  // ---- file tools: read, edit, write, diff, the shell ----
  EditMatchTrailingSpace,          // how a fuzzy hit differs
  EditMatchIndentation,
  EditMatchLeadingSpace,
  EditMatchBothEnds,
  EditSkippedHit,                  // {0}: the hit's lines, {1}: how it differs
  EditLineRangeInvalid,            // {0}, {1}: the lines given
  EditLineRangeFromOne,
  EditXlsxNoLineRange,
  EditBinaryOffice,                // {0}: the path
  EditFileUnread,                  // {0}: the path, {1}: the system's reason
  EditNotUtf8Bom,                  // {0}: the path
  EditNotUtf8,                     // {0}: the path
  EditFileTooShort,                // {0}: the path, {1}: its lines, {2}: old_string's
  EditFileTooManyLines,            // {0}: the path, {1}: its lines, {2}: the most lines Edit matches in
  EditRangeTooShort,               // {0}: the path, {1}-{2}: the range, {3}: old_string's lines
  EditSkippedNote,                 // in EditCountMismatch; {0}: how many
  EditCountMismatch,               // {0}: expected, {1}: found, {2}: EditSkippedNote or nothing
  EditAmbiguousInRange,            // {0}: how many, {1}: them
  EditFileHead,                    // in EditNotFound; {0}: the first lines
  EditFuzzyCandidates,             // in EditNotFound; {0}: how many, {1}: them
  EditNotFound,                    // {0}: the path, {1}: the file's head, {2}: the fuzzy candidates, {3}: old_string's start
  EditUnreadAfterWrite,            // {0}: the system's reason
  EditEncodingBroken,
  EditReplacementMissing,          // {0}: the replacement's first line
  EditVerifyRestored,              // {0}: the problem, {1}: the backup
  EditVerifyNotRestored,           // {0}: the problem, {1}: the backup
  EditSkippedFuzzy,                // {0}: how many, {1}: them
  EditNewlinesNormalized,
  EditContextAfter,                // {0}-{1}: the lines shown
  DiffOriginalUnread,              // {0}: the path, {1}: why
  DiffModifiedUnread,              // {0}: the path, {1}: why
  DiffSame,
  ListDirectoryNotFound,           // {0}: the path, {1}: the work folder
  ReadMoreLines,                   // {0}: lines left, {1}-{2}: shown, {3}: total, {4}: the next offset
  ReadMoreOfficeLines,             // {0}: lines left, {1}-{2}: shown, {3}: total
  ReadMoreSheetLines,              // {0}: lines left, {1}-{2}: shown, {3}: total
  ReadFileNotFound,                // {0}: the path, {1}: the work folder
  ShellCancelledNotKilled,
  ShellTimedOutKilled,             // {0}: the limit
  ShellTimedOutNotKilled,          // {0}: the limit, {1}: the process
  ShellAutoBackground,             // in ShellTimedOutInBackground; {0}: the limit
  ShellAskedBackground,
  ShellDefaultBackground,
  ShellTimedOutInBackground,       // {0}: the limit, {1}: why it went on, {2}: the process, {3}: the task, {4}: its log (or ShellNoLog)
  ShellNoLog,
  ShellSandboxKept,                // {0}: ShellSandboxOpened, or nothing
  ShellSandboxOpened,              // {0}: the places opened
  ShellUnsandboxed,                // {0}: why the sandbox did not start
  WriteFormatted,                  // {0}: the formatter, {1}: the path
  WriteBinaryOffice,               // {0}: the path
  AppendBinaryOffice,              // {0}: the path

  // ---- the security guard's questions to the user ----
  GuardDesktopOperation,           // {0}: the tool
  GuardPrivatePage,                // {0}: the tool, {1}: the page's address
  GuardPrivateAddress,             // {0}: the address http_request would reach
  GuardCookiesWithRequest,         // {0}: the method, {1}: the address
  GuardImportAllCookies,           // {0}: the sites (GuardCookieSites, or nothing when none is known)
  GuardCookieSites,                // {0}: how many, {1}: the first of them, {2}: GuardMoreSites or nothing
  GuardMoreSites,                  // {0}: how many more
  GuardImportSiteCookies,          // {0}: the domain, quoted

  // ---- glyph dictionaries and their OCR ----
  DictFolderUnread,                // {0}: the file system's reason
  DictNotLoaded,                   // {0}: why
  DictMissing,                     // {0}: the dictionary
  DictNotSaved,                    // {0}: why
  DictNotDeleted,                  // {0}: the system's reason
  DictBase64Invalid,               // {0}: the decoder's reason
  DictTempImageNotSaved,           // {0}: why
  DictTempImageTooMany,
  DictOnlyImages,                  // {0}: the path
  DictImageTooLarge,
  DictGlyphTooLarge,               // {0}: the glyph, {1}: width, {2}: height
  DictGlyphOverLimit,              // {0}: width, {1}: height
  DictRgbaNotMade,
  DictPngNotEncoded,               // {0}: the encoder's reason
  DictNoneSaved,
  DictNotLoadedBare,
  DictNameInvalid,                 // {0}: the name
  DictHexInvalidChar,              // {0}: the character, quoted, {1}: where
  DictHexOdd,
  DictImageNotOpened,              // {0}: why

  // ---- relation identity ----
  RelationNoConfigFolder,          // the configuration file has no folder
  RelationSerializeFailed,         // {0}: the encoder's message
  RelationWriteFailed,             // {0}: the file system's reason

  // ---- enhanced mode ----
  EnhancedBusy,                    // a run is under way
  EnhancedNotWorkflow,
  EnhancedDravikUnreadable,        // {0}: the configuration's error

  // ---- ChatGPT sign-in ----
  ChatgptSignInBusy,
  ChatgptNoConfig,
  ChatgptCallbackNotStarted,
  ChatgptCallbackPortUnread,
  ChatgptBrowserNotOpened,
  ChatgptSignInFailed,             // the sign-in threw
  ChatgptModelSyncFailed,
  ChatgptSignOutDuringSignIn,
  ChatgptSignOutFailed,

  // ---- OAuth sign-in ----
  OauthNoConfigFile,               // no model configuration yet
  OauthNoConfig,
  OauthNotConfigured,              // {0}: the provider
  OauthIncomplete,
  OauthPortTaken,                  // {0}: the port, {1}: the reason
  OauthPortNotAllocated,           // {0}: the reason
  OauthPortUnread,                 // {0}: the reason

  // ---- library tools: the experience library and the UI maps ----
  NotOneFolderLevel,               // {0}: the argument's name (domain, category, app_category), {1}: its value

  // ---- the agents and the application ----
  NoAgent,
  NoWorkflowAgent,
  AppStopping,
  UserLabel,                       // what the user is called when the identity names nobody
  AppDescription,                  // the program as its session information describes it

  // ---- session refine ----
  RefineInProgress,
  RefineFinalizing,                // the round is still finishing
  RefineNoSession,
  RefineNoWorkflowSession,
  RefineFailed,                    // {0}: why the turn failed
  RefineFailedKept,                // the event's words; {0}: why
  RefineNoSummary,
  RefineNoSummaryKept,             // the event's words
  RefineDone,                      // {0}: the messages archived
  RefineDidNotRun,
  RefineTimedOut,                  // {0}: the limit in seconds
  RefineInstruction,               // the instruction the agent gets as an internal user message

  // ---- runs ----
  RunEmptyMessage,
  RunAlreadyRunning,
  RunEmptyAnswer,                  // a successful turn that said nothing
  AnswerCutByLength,               // the mark of an answer cut at the output limit
  AnswerCutByFilter,               // the mark of an answer cut by the provider's content filter
  AnswerRefused,                   // the mark of a refusal (and the answer when the model gave no words)
  WaitDaysHours,                   // {0}: days, {1}: hours of a wait
  WaitDays,                        // {0}: days of a wait
  LlmRegionRefused,                // the hint of a model error: the provider does not serve the user's region
  ToolAudioPushedOut,              // {0}: a tool's clip's media type; the folder removed it before it was named
  AnswerUnfinished,                // the mark of an answer whose stream ended without a finish reason
  AnswerToolsNotRun,               // {0}: an answer's mark, {1}: the count of its tool calls that were not run
  CutToolCallsNotRun,              // {0}: the count of tool calls cut off in an answer, not run
  CachedAnswerGone,                // a call answered from the cache whose entry went stale before it was read: it did not run
  RunModelRetryAt,                 // {0}: provider, {1}: the local time it takes requests again, {2}: how long from now, {3}: the error
  RunConversationUnsaved,          // {0}: the store's reason
  RunModeBusy,
  RunModeUnknown,                  // {0}: the text asked for (cut)
  RunNoRetry,
  RunRetryBusy,
  AppendEmpty,
  AppendIdle,
  AppendGone,
  RunWorkflowUnavailable,
  RunConfigUnreadable,             // {0}: the configuration's error
  RunClientNotMade,                // {0}: provider, {1}: model, {2}: why
  RunLeaderClientNotMade,          // {0}: why
  RunExecClientNotMade,            // {0}: model, {1}: why
  RunPanicked,                     // {0}: what the run threw
  RunPanickedUnknown,
  RunStoppingNotRun,
  RunAnswerTimedOut,               // {0}: the bound in ms
  RunRetryableAnswer,              // {0}: the turn's error
  RunRecoveryFailed,               // {0}: model, {1}: first error, {2}: recovery's
  RunWorkflowAgentFailed,          // {0}: the agent's error
  RunImagesUnseen,
  RunAppendedTextOnly,
  RunAppendsNotRun,                // {0}: the instructions, one a line
  RunForceResetStuck,              // {0}: the wait in s, {1}: the stage
  InterruptNoWorkflow,
  InterruptWorkflowCancelled,      // {0}: the workflow
  InterruptNotKilled,              // {0}: how many
  InterruptRetained,               // {0}: how many, {1}: which
  Interrupted,                     // {0}: the workflow, {1}: killed, {2}: gone, {3}, {4}: the notes above
  RunImageReference,               // {0}: where the image was saved

  // ---- conversation shelf (short codes the pages turn into messages) ----
  ShelfBusy,                       // a run holds the stage
  ShelfAppendPending,              // a run left appended instructions
  ShelfInvalidTitle,
  ShelfNoResume,
  ShelfModeMismatch,
  ShelfNotFound,
  ShelfNoProjectDir,

  // ---- phone routes ----
  PhoneModeEmpty,
  PhoneActionIdEmpty,
  PhoneWorkflowIdEmpty,
  PhoneInputGone,
  PhoneModelProviderEmpty,
  PhoneDatabaseUnavailable,

  // ---- phone server ----
  PhoneRouteFailed,                // a route threw: the phone is told no more
  PhoneServerBusy,                 // the server's pool refused the request
  PhonePasswordTooShort,           // a pairing password under the shortest length
  PhonePasswordWeak,               // a pairing password without a letter or a digit
  PhonePasswordHashNoSodium,
  PhonePasswordHashNoMemory,
  PhoneConfigTokenNotSealed,       // {0}: the vault's reason
  PhoneConfigNotWritten,           // {0}: the file system's or the lock's reason
  PhoneFileOnlyImages,
  PhoneBmpNotDecoded,              // {0}: the decoder's reason
  PhonePngNotEncoded,              // {0}: the encoder's reason
  PhoneFilePathMissing,
  PhoneFilePathNotAbsolute,
  PhoneFilePathClimbs,             // the path holds a ".." part
  PhoneFileNotFound,               // missing, outside the served places or not a picture
  PhoneFileNotAFile,
  PhoneFileTooLarge,
  PhoneBmpUndecodable,             // the route's answer; the reason goes to the log
  PhoneAssetsNotBuilt,             // the hint of a page asked for before the phone assets were built
  PhonePairThrottled,              // {0}: the seconds left
  PhonePairCodeInvalid,
  PhonePairNoPassword,
  PhonePairPasswordWrong,
  PhoneServerNotStarted,           // {0}: the socket's reason
  PhoneListenAddressUnread,        // {0}: the socket's reason

  // ---- relay client ----
  RelayIncompleteToEnable,
  RelayEnabled,
  RelayDisabled,
  RelayUrlEmpty,
  RelayUnsafeNode,                 // the device token would cross the network in clear
  RelayIncomplete,
  RelayNodeUpdated,
  RelayOfficialIncomplete,
  RelayOfficialRestored,
  RelayRotateIncomplete,
  RelayRotateNoEndpoint,
  RelayRotateTokenRefused,         // {0}: the status and its reason
  RelayRotateRefused,              // {0}: the status and its reason
  RelayAnswerUnreadable,           // {0}: the reader's message
  RelayAnswerNoCallerToken,
  RelayCallerTokenRotated,
  RelayConfigTokenNotSealed,       // {0}: the vault's reason
  RelayConfigNotWritten,           // {0}: the file system's reason
  RelayConfigNotReplaced,          // {0}: the file system's reason
  RelayAccessOff,                  // a task came after the user switched relay access off
  RelayTunnelClosed,
  RelayTunnelPanicked,             // {0}: what the loop threw
  RelayConfigOrAuthFault,          // {0}: the failure
  RelayFailureStreak,              // {0}: how many, {1}: the last failure
  RelayProxyGatewayAnswer,         // {0}: the status and its reason
  RelayRequestFailed,              // {0}: through the proxy, {1}: direct
  RelayKeepaliveFailed,            // {0}: the socket option, {1}: the system's reason
  RelayDialTimedOut,               // {0}: the limit in seconds
  RelayRequestNotMade,             // {0}: why the URL is refused
  RelayTokenNotHeader,
  RelayUrlNoHost,
  RelaySocketNotTaken,             // {0}: the system's reason
  RelayTunnelIdle,                 // {0}: the idle limit in seconds
  RelayTunnelWriterDead,
  RelayTunnelClosedByPeer,
  RelayTunnelReadFailed,           // {0}: the reader's reason
  RelayReadFailed,                 // {0}: the reader's reason

  // ---- relay service (velkor-relay): its operator's commands and what it answers phones and desktops ----
  RelayServerUsage,
  RelayServerOptionUnknown,        // {0}: the argument
  RelayServerOptionValueMissing,   // {0}: the option
  RelayServerOptionInvalid,        // {0}: the option, {1}: the value
  RelayServerCertWithoutKey,
  RelayServerDeviceAdded,          // {0}: the name
  RelayServerDeviceRemoved,        // {0}: the name, {1}: the id
  RelayServerNoDevices,
  RelayServerCallerIssued,         // a device's caller token, in the list
  RelayServerCallerNotIssued,
  RelayServerDeviceNameInvalid,    // {0}: the name
  RelayServerDeviceIdInvalid,      // {0}: the id
  RelayServerDeviceIdTaken,        // {0}: the id
  RelayServerDeviceNameTaken,      // {0}: the name
  RelayServerDeviceUnknown,        // {0}: the id or name
  RelayServerDevicesUnreadable,    // {0}: the file, {1}: the reason
  RelayServerDevicesNotWritten,    // {0}: the reason
  RelayServerDeviceTokenUnknown,
  RelayServerListenFailed,         // {0}: the address, {1}: the system's reason
  RelayServerTlsUnreadable,        // {0}: the file and the reason
  RelayServerServing,              // {0}: the device side, {1}: the public side, {2}: RelayServerTls or RelayServerPlain
  RelayServerTls,
  RelayServerPlain,
  RelayServerSignInTitle,          // the sign-in page's title
  RelayServerSignInHint,
  RelayServerSignInDevice,
  RelayServerSignInToken,
  RelayServerSignInSubmit,
  RelayServerCallerRefused,
  RelayServerNoDevice,
  RelayServerDeviceOffline,
  RelayServerDeviceBusy,
  RelayServerTooManyGuesses,       // {0}: the seconds left
  RelayServerServiceFull,
  RelayServerTunnelRefused,        // {0}: the desktop's reason
  RelayServerTunnelNoAnswer,
  RelayServerBadRequest,
  RelayServerBodyTooLarge,
  RelayServerNotFound,
  RelayServerTaskBody,
  RelayServerTaskQueueFull,
  RelayServerTaskTimedOut,         // {0}: the bound in seconds
  RelayServerTaskLost,
  RelayServerDeviceRefused,
  RelayServerNotUpgrade,

  // ---- plugin host ----
  PluginKvNotSerialized,           // {0}: the encoder's message
  PluginKvStoreTooLarge,           // {0}: the limit in bytes
  PluginKvNotWritten,              // {0}: the file system's or the lock's reason
  PluginKvNotGranted,              // {0}: the plugin
  PluginKvKeyEmpty,
  PluginKvValueNotSerialized,      // {0}: the encoder's message
  PluginKvValueTooLarge,           // {0}: the limit in bytes
  PluginClientNotMade,             // {0}: provider, {1}: model, {2}: why
  PluginThemeLockPoisoned,         // {0}: the lock's words
  PluginManifestMissing,           // {0}: the plugin
  PluginPermissionNotDeclared,     // {0}: the plugin, {1}: the permission
  PluginNotInstalled,              // {0}: the plugin
  PluginNoModel,
  PluginPermissionsUnread,         // {0}: the lock's words
  PluginChatMessageEmpty,
  PluginChatMessageTooLarge,       // {0}: the limit
  PluginChatHistoryTooLong,        // {0}: the limit
  PluginChatHistoryBadRole,        // {0}: the role given
  PluginChatHistoryEmptyContent,
  PluginChatHistoryTooLarge,       // {0}: the limit
  PluginChatTimedOut,              // {0}: the limit in seconds
  PluginChatNoOutput,
  PluginChatBusy,                  // the plugin's previous chat still runs
  PluginChatStageHeld,             // another run holds the run stage
  PluginWorkflowAsk,               // {0}: the plugin, {1}: the workflow's name, {2}: its id
  PluginWorkflowIdEmpty,
  PluginWorkflowMissing,           // {0}: the workflow
  PluginWorkflowBusy,
  PluginWorkflowNotGranted,        // {0}: the plugin, {1}: the workflow
  PluginIdInvalid,                 // {0}: the id given
  PluginDisabled,                  // {0}: the plugin
  PluginFolderNotRemoved,          // {0}: the file system's reason
  PluginFolderUnread,              // {0}: the file system's reason
  PluginFolderEntryUnread,         // {0}: the file system's reason
  PluginFolderPathFailed,
  PluginFolderMissing,             // {0}: the folder
  PluginDestNoParent,
  PluginDestMissing,               // {0}: the folder
  PluginFolderEmpty,
  PluginSampleUnknown,             // {0}: the sample asked for
  PluginDestNotEmpty,              // {0}: the folder
  PluginDirNotMade,                // {0}: the folder, {1}: the reason
  PluginAppsFolderNotMade,         // {0}: the file system's reason
  PluginRegistryNotSerialized,     // {0}: the encoder's message
  PluginRegistryNotWritten,        // {0}: the file system's or the lock's reason
  PluginRegistryBrokenNotMoved,    // {0}: the file system's reason
  PluginZipEntryUnread,            // {0}: the archive's reason
  PluginZipEntryEscapes,           // {0}: the entry's name
  PluginUnpackDirNotMade,          // {0}: the file system's reason
  PluginUnpackFileNotWritten,      // {0}: the file, {1}: the system's reason
  PluginUnpackedTooLarge,          // {0}: the limit in bytes
  PluginEntryNotUnpacked,          // {0}: the entry's name, {1}: the archive's reason
  PluginOldKvNotKept,              // {0}: the file system's reason
  PluginOldFolderNotMoved,         // {0}: the file system's reason
  PluginFolderNotMoved,            // {0}: the file system's reason
  PluginPackageTooManyFiles,       // {0}: the limit
  PluginPackageTooLarge,           // {0}: the limit in bytes
  PluginPackageDuplicateEntry,     // {0}: the entry's name
  PluginManifestTooLarge,          // {0}: the limit in bytes
  PluginManifestUnread,            // {0}: the archive's reason
  PluginManifestNotUtf8,
  PluginManifestAbsent,            // the package has none
  PluginManifestUnparsed,          // {0}: the reader's message
  PluginNewVersionInvalid,         // {0}: the version given
  PluginVersionNotNewer,
  PluginManifestIdInvalid,         // {0}: the id given
  PluginManifestVersionInvalid,    // {0}: the version given
  PluginEntryPathInvalid,          // {0}: the entry path given
  PluginIconMissing,
  PluginIconPathInvalid,           // {0}: the icon path given
  PluginIconNotSvg,                // {0}: the icon path given
  PluginPermissionUnknown,         // {0}: the permission given
  PluginSidecarUnsupported,
  PluginMinHostInvalid,            // {0}: the version given
  PluginHostTooOld,                // {0}: the version asked for, {1}: the host's
  PluginPackageNotOpened,          // {0}: the system's reason
  PluginPackageNotAFile,
  PluginPackageNotZip,             // {0}: the archive's reason
  PluginPackageNotMade,            // {0}: the system's or the archive's reason
  PluginPackFileUnread,            // {0}: the file, {1}: the reason
  PluginPackDataNotAdded,          // {0}: the entry's name, {1}: the reason
  PluginPackEntryNotAdded,         // {0}: the entry's name, {1}: the archive's reason
  PluginPackageNotWritten,         // {0}: the archive's reason
  ThemeBaseEmpty,
  ThemeBaseInvalid,                // {0}: the base given
  ThemeTooManyOverrides,           // {0}: the limit
  ThemeOverrideKeyInvalid,         // {0}: the key
  ThemeOverrideValueTooLong,       // {0}: the limit, {1}: the key
  ThemeOverrideValueInvalid,       // {0}: the key

  // ---- model settings ----
  SettingsBlankProviderOrModel,
  SettingsContextWindowOutOfRange, // {0}: the window asked for
  SettingsRefineThresholdOutOfRange,// {0}, {1}: the bounds
  SettingsBlankProviderName,
  SettingsEntryNotFound,           // {0}: provider, {1}: model
  SettingsProviderNotConfigured,   // {0}: provider
  SettingsProviderConfigMissing,
  SettingsConfigFileMissing,
  SettingsConfigPathUnknown,
  SettingsConfigFileNotFound,      // an edit found no configuration file
  SettingsClearKeyFailed,          // {0}: why
  SettingsProviderNotSaved,        // {0}: provider
  SettingsCustomProviderNotSaved,
  SettingsBlankModelId,
  SettingsProviderNotRegistered,   // {0}: provider
  SettingsKeyNotConfigured,
  SettingsKeyRequired,
  SettingsUnknownProvider,         // {0}: provider
  SettingsNoBaseUrl,
  SettingsModelListUnauthorized,   // {0}: the status and its reason, {1}: the body's message
  SettingsModelListNotFound,       // {0}: the status and its reason, {1}: the body's message, {2}: the address asked
  SettingsModelListRefused,        // {0}: the status and its reason, {1}: the body's message
  SettingsResponseUnreadable,      // {0}: "empty body" or "not JSON"
  SettingsUnknownError,            // a provider's error body without a message
  SettingsNoModels,
  SettingsConfigFileNotLocated,
  SettingsEnvUnloadable,           // {0}: the reader's cause
  SettingsOverrideUnloadable,      // {0}: the reader's cause
  SettingsFileUnloadable,          // {0}: the reader's cause
  SettingsUnknownCapabilityKind,   // {0}: the kind asked for
  SettingsCapabilityValueRefused,  // {0}: the key, {1}: the value as sent, {2}: the configuration reader's reason
  SettingsNoModelForMode,          // {0}: the mode
  SettingsAmbiguousModel,          // {0}: the model
  SettingsModelNotFound,           // {0}: the model
  SettingsKeyNeeded,               // {0}: provider
  SettingsProviderKeyMissing,      // {0}: provider
  SettingsSignInRequired,
  SettingsKeySaveFailed,           // {0}: the configuration's text
  SettingsBindingSaveFailed,       // {0}: the configuration's text
  SettingsBaseUrlSaveFailed,       // {0}: the configuration's text
  SettingsContextTooLargeForSwitch,// {0}: tokens, {1}: model, {2}: share %, {3}: threshold %, {4}: limit
  SettingsContextWindowSet,        // {0}: provider, {1}: model, {2}: the window
  SettingsCapabilitySet,           // {0}: provider, {1}: model, {2}: the capability, {3}: SettingsSupported or SettingsUnsupported
  SettingsSupported,
  SettingsUnsupported,
  SettingsVisionTimedOut,          // {0}: the limit in seconds
  SettingsVisionLabel,             // the capability's name in SettingsCapabilitySet
  SettingsImageGenerationLabel,    // the capability's name in SettingsCapabilitySet

  // ---- desktop shell: dropped files, the log export, links and local files ----
  DropTooLarge,
  DropNotDecoded,                  // {0}: the decoder's reason
  DropFolderNotMade,               // {0}: the file system's reason
  LogExportNoFolder,
  LogExportNotWritten,             // {0}: the file system's reason
  LinkNotAllowed,                  // {0}: the link
  LinkNotOpened,                   // {0}: the opener's reason
  LocalFileMissing,                // {0}: the path
  LocalFileNotReadableHere,        // {0}: the path (in a hidden folder of the home or a system tree)
  LocalFileUnread,                 // {0}: the system's reason
  LocalFileInfoUnread,             // {0}: the system's reason
  LocalFileNotAFile,               // {0}: the path
  LocalFileTooLargeInline,         // {0}: the limit in MB
  LocalFileOpenMissing,            // {0}: the path
  LocalFileNeedsConfirmation,      // {0}: the path; the page asks again with the user's confirmation
  LocalFileOpenFailed,             // {0}: the opener's reason
  LocalFileRevealMissing,          // {0}: the path
  LocalFileRevealFailed,           // {0}: the opener's reason
  ImageFileMissing,                // {0}: the path
  ImageNoExtension,
  ImageFormatUnsupported,          // {0}: the extension, {1}: the accepted ones
  ImageTooLarge,                   // {0}: the size in MB (one decimal), {1}: the limit in MB
  ImageFolderNotMade,              // {0}: the file system's reason
  ImageNotCopied,                  // {0}: the file system's reason

  // ---- desktop shell: the preview pages ----
  PreviewOutsideGrant,
  PreviewPathMissing,
  PreviewPathRefused,              // {0}: the path
  PreviewInHiddenFolder,           // {0}: the path
  PreviewInSystemFolder,           // {0}: the path
  PreviewPathHasNul,
  PreviewUnreadable,               // {0}: the system's reason
  PreviewNotAFile,
  PreviewTooLarge,
  PreviewReadFailed,               // {0}: the system's reason
  PreviewResponseNotBuilt,
  PreviewServiceNotReady,
  PreviewServiceBusy,

  // ---- desktop shell: screen captures ----
  CaptureNotStarted,               // a capture's picture asked for before start_overlay_mask
  CaptureNotReady,
  CapturePngNotEncoded,            // {0}: the encoder's reason
  CaptureMonitorsUnread,           // {0}: the display's reason
  CaptureNoMonitor,
  CaptureScreenFailed,             // {0}: the display's reason
  CaptureImageNotMade,
  CaptureOverlayNotMade,           // {0}: the window's reason
  CapturePrimaryMonitorUnread,     // {0}: the display's reason
  CaptureNoPrimaryMonitor,
  CapturePointOffScreen,
  CaptureSelectionOffScreen,
  CaptureFolderNotMade,            // {0}: the file system's reason
  CaptureNotSaved,                 // {0}: the encoder's or the file system's reason
  CaptureFileMissing,              // {0}: the path
  CaptureFileNotOurs,              // {0}: the path
  CaptureNoDesktop,
  CaptureDesktopNotMade,           // {0}: the file system's reason
  CaptureDesktopNotSaved,          // {0}: the file system's reason
  CaptureDesktopName,              // what a capture saved to the desktop is named before its time

  // ---- desktop shell: start-up, the windows and the tray ----
  SplashStartingEngine,
  SplashPreparingModels,
  SplashContinuing,
  SplashEmbedderInBackground,
  SplashEmbedderReady,
  SplashVisionInBackground,
  SplashVisionReady,
  SplashDownloading,               // {0}: the file
  SplashDownloadingShare,          // {0}: the file, {1}: the share done in %
  PreloadEmbedderFailed,           // {0}: what the task threw
  PreloadVisionFailed,             // {0}: what the task threw
  HudModelsDownloading,
  StartupTimedOut,                 // {0}: the wait in seconds
  WindowMainTitle,
  WindowCaptureTitle,
  WindowPageLostTitle,
  WindowPageLostText,              // {0}: the reloads given up after, {1}: their span in minutes
  WindowPageLostQuit,
  DialogChooseFolder,
  DialogChooseFile,
  DialogSaveFile,
  DialogOpen,
  DialogSave,
  DialogCancel,
  TrayShowMain,
  TrayQuit,
  PdfNoMainWindow,
  NoMainModel,
  MacosStatusTaskFailed,           // {0}: what the task threw
  MacosRequestTaskFailed,          // {0}: what the task threw
  MacosSettingsTaskFailed,         // {0}: what the task threw
  MacosSettingsUnsupported,

  // ---- desktop shell: workflows, approvals and tools ----
  HudNoActiveWorkflow,
  HotkeyNoRunningWorkflow,
  ApprovalMissing,                 // {0}: the action
  ApprovalDesktopExpired,
  ApprovalKindUnsupported,         // {0}: the kind
  ApprovalTenetNotWritten,         // {0}: the store's reason
  ApprovalAlreadyAnswered,         // {0}: the answer taken (one of the three below)
  ApprovalNotWaiting,              // {0}: the action
  ApprovalTakenApproved,
  ApprovalTakenApprovedForConversation,
  ApprovalTakenRejected,
  PermissionsNotSaved,             // {0}: the file system's reason
  InputRequestMissing,             // {0}: the action
  ToolRegistryNotReady,
  BackgroundTaskMissing,           // {0}: the task
  BackgroundTaskExited,            // the task had ended by itself
  BackgroundTaskKilled,
  BackgroundTaskEnded,             // {0}: the task, {1}: its command, {2}: its process, {3}: what became of it
                                   // (BackgroundTaskExited or BackgroundTaskKilled)

  // ---- model calls, the vision model and the model downloads ----
  ProviderCustomName,              // the relay provider's name in the provider list
  OpenrouterFetchFailed,           // {0}: the transport's error
  OpenrouterAnswerUnparsed,        // {0}: the reader's message
  OpenrouterNoData,
  OpenrouterNoEntries,
  CallRetryNotice,                 // {0}: why (one of the CallRetry texts), {1}: the wait in s, {2}: the attempt, {3}: the attempts at most
  CallAcceptedWaiting,             // {0}: provider, {1}: seconds since the head, {2}: the silence that ends the attempt, in s
  CallWaitingFirstByte,            // {0}: seconds waited, {1}: model
  CallNoNewData,                   // {0}: seconds of silence
  CallNoContent,                   // {0}: seconds without content
  CallRetryStatus,                 // {0}: the status, {1}: the server's message (cut)
  CallRetryNoAnswer,               // {0}: the wait in s
  CallRetryRequestFailed,
  CallRetryConnectFailed,
  CallRetryNoNewContent,           // {0}: the wait in s
  CallRetryConnectionBroken,
  ModelFileDigestUnread,           // {0}: the file, {1}: the reason
  ModelFileDigestMismatch,         // {0}: the file, {1}: its digest, {2}: the published one
  ModelFileSizeWrong,              // {0}: the file, {1}: its size, {2}: the published size
  ModelFileMissing,                // {0}: the file
  ModelFileTooSmall,               // {0}: the file, {1}: its size, {2}: the least it may be
  ModelDownloadReadFailed,         // {0}: the transport's reason
  ModelDownloadShort,              // {0}: the bytes received, {1}: the bytes announced
  ModelDownloadProgress,           // {0}: the file, {1}: its share done ("n%" or "n bytes")
  ModelEmbedderName,               // the embedding model in the list of missing models
  ModelsToDownload,                // {0}: the missing models, joined by ListSeparator
  ModelsAllReady,
  ModelDataDirUnknown,
  ModelDirNotMade,                 // {0}: the folder, {1}: the file system's reason
  ModelBundledEnabling,
  ModelDownloadStopped,
  ModelDownloadFailed,             // {0}: the file, {1}: the last failure
  ModelFileReady,                  // {0}: the file
  VisionMainUnbound,               // {0}: why the main binding is unknown
  VisionModelNotFound,             // {0}: the model (provider/model when a provider is named)
  VisionModelAmbiguous,            // {0}: the model, {1}: how many segments, {2}: their names
  VisionLeaderNoVision,
  VisionLeaderNamedNoVision,       // {0}: the main model
  VisionUnavailable,               // {0}: VisionLeaderNoVision or VisionLeaderNamedNoVision
  VisionModelLabelFollowsMain,     // {0}: the model (and its provider)
  VisionModelLabel,                // {0}: the model (and its provider)
  VisionHttpDetail,                // {0}: the status, {1}: the server's message
  VisionNoDetail,
  VisionPhraseAuth,                // the kind's phrase; also how a failure text is recognised
  VisionPhraseQuota,
  VisionPhraseRateLimit,
  VisionPhraseImageTooLarge,
  VisionCallFailedAuth,            // {0}: the model's label, {1}: the kind's phrase, {2}: the detail
  VisionCallFailedQuota,           // {0}: the model's label, {1}: the kind's phrase, {2}: the detail
  VisionCallFailedRateLimit,       // {0}: the model's label, {1}: the kind's phrase, {2}: the detail
  VisionCallFailedImageTooLarge,   // {0}: the model's label, {1}: the kind's phrase, {2}: the detail
  VisionCallFailed,                // {0}: the model's label, {1}: the detail
  VisionBannerAuth,
  VisionBannerQuota,
  VisionProviderNotBuiltin,        // {0}: the provider kind
  VisionNoText,                    // the model replied nothing but white space
  VisionAnswerCut,                 // the answer's stream broke after part of its text had come

  // ---- model configuration: bindings, providers, sign-in and the decision services ----
  AgentUnknown,                    // {0}: the role asked for
  AgentModelSet,                   // {0}: the role, {1}: the model (or AgentModelFollowsDefault)
  AgentModelFollowsDefault,
  AgentConfigPathNotUtf8,
  AgentProviderLacksModel,         // {0}: provider, {1}: model
  AgentProviderMissing,            // {0}: provider
  AgentModelMissing,               // {0}: model
  AgentModelAmbiguous,             // {0}: model, {1}: how many, {2}: the providers, joined by ListSeparator
  BindingProviderLacksModel,       // {0}: provider
  BindingProviderMissing,          // {0}: provider
  BindingAmbiguous,                // {0}: how many candidates
  BindingModelMissing,             // {0}: model
  BindingNotInEffect,              // {0}: the role, {1}: why (a Binding text above)
  BindingNotInEffectFollowsLeader, // {0}: the role, {1}: why (a Binding text above)
  GenerationImage,                 // the kind's name in GenerationBindingGone
  GenerationVideo,                 // the kind's name in GenerationBindingGone
  GenerationBindingGone,           // {0}: the kind, {1}: provider, {2}: model, {3}: the kind
  SearchSourceGone,                // {0}: the segment
  SearchSourceWrongKind,           // {0}: the segment, {1}: its kind
  SearchSourceNoKey,               // {0}: the segment
  ProviderKeyNotCleared,           // {0}: provider
  ProvidersArrayMissing,
  ProviderSegmentMissing,          // {0}: the segment
  BaseUrlSchemeInvalid,            // {0}: the address given
  StoredKeyUnreadable,
  CustomProviderNotFound,
  CustomProviderExists,            // {0}: the name
  CustomProviderTypeUnsupported,   // {0}: the type given
  CustomProviderUrlMissing,
  CustomProviderUrlPlaceholder,
  CustomProviderNameInvalid,
  CustomProviderNameRepeated,      // {0}: the name
  HeaderNotSealed,                 // {0}: the header, {1}: the vault's reason
  HeaderNameInvalid,               // {0}: the name given, quoted
  HeaderValueInvalid,              // {0}: the header
  CredentialsInClear,              // {0}: the address given
  OauthAuthorizeEndpoint,          // the endpoint's name in the two texts below
  OauthTokenEndpoint,              // the endpoint's name in the two texts below
  OauthEndpointScheme,             // {0}: the endpoint
  OauthEndpointNotHttps,           // {0}: the endpoint, {1}: the address given
  OauthNotSignedIn,
  OauthNotSetUp,
  OauthServerChanged,
  OauthSegmentNotTable,            // {0}: the segment
  ProvidersFileParseFailed,        // {0}: the parser's message
  ProvidersFileUnread,             // {0}: the file system's reason
  ProvidersFileUnparsed,           // {0}: the parser's message
  ProvidersFileNotSerialized,      // {0}: the encoder's message
  ProvidersFileNotWritten,         // {0}: the file system's reason
  DecisionSectionNotTable,         // {0}: the section
  DravikUrlInvalid,
  DravikUrlNotHttps,
  DravikModelNameInvalid,
  DravikTimeoutOutOfRange,
  DravikRetriesTooMany,
  DravikKeyMissing,
  SovelUrlMissing,
  SovelUrlInvalid,
  SovelUrlNotHttps,
  SovelTimeoutOutOfRange,
  SovelRetriesTooMany,
  ConfigPathNotUtf8,
  SovelUnreadable,                 // {0}: the configuration's error

  // ---- external agents: boards, dispatch, deliverables and their team file ----
  HandoffWakeLeaderBusy,            // why a hand-off wake-up waits: the round was running or finishing
  HandoffWakeFinalizing,           // its message came while the round was finishing
  HandoffWakeNotTaken,             // {0}: why its message was refused
  HandoffAgentNameEmpty,
  HandoffAgentNameInvalid,
  HandoffTaskIdEmpty,
  HandoffTaskIdInvalid,
  HandoffBriefsDirNotMade,         // {0}: the file system's reason
  HandoffProjectsDirNotMade,       // {0}: the file system's reason
  HandoffManualNotWritten,         // {0}: the file system's reason
  HandoffMemoryNotWritten,         // {0}: the file system's reason
  HandoffRootNotMade,              // {0}: the folder, {1}: the file system's reason
  HandoffAgentDirNotCopied,        // {0}: the agent, {1}: the reason
  HandoffBriefNotWritten,          // {0}: the file system's reason
  HandoffRelPathEmpty,
  HandoffRelPathOutside,
  HandoffRelPathInvalid,
  HandoffAgentDirUnreachable,      // {0}: the file system's reason
  HandoffTargetUnreachable,        // {0}: the file system's reason
  HandoffTargetEscapes,
  HandoffTargetNotFile,
  HandoffDeleteFailed,             // {0}: the system's reason
  HandoffAgentRequired,
  HandoffTaskIdRequired,
  HandoffBriefRequired,
  HandoffWorkspaceMissing,         // {0}: the folder given
  HandoffAgentConfigUnread,        // {0}: the agent, {1}: the reason
  HandoffAgentNotRegistered,       // {0}: the agent
  HandoffBoardFailed,              // {0}: why
  HandoffProjectInvalid,
  HandoffProjectDirNotMade,        // {0}: the file system's reason
  HandoffBoarding,                 // {0}: the agent, {1}: the task
  HandoffNoDesktop,
  HandoffCaptureFailed,            // {0}: why
  HandoffDeliveryFailed,           // {0}: the step's number, {1}: its tool, {2}: why
  HandoffStepToolFailed,           // {0}: the step's number, {1}: its tool, {2}: why
  HandoffDelivered,                // {0}: the agent, {1}: the task, {2}: how many steps
  HandoffAgentDirNotMade,          // {0}: why
  HandoffTeamUnread,               // {0}: the reason
  HandoffTeamUnparsed,             // {0}: the parser's message
  HandoffTeamTmpNotWritten,        // {0}: the system's reason
  HandoffTeamNotReplaced,          // {0}: the system's reason
  HandoffTeamBrokenNotRewritten,   // {0}: the parser's message
  HandoffModeInvalid,              // {0}: the mode given
  HandoffIconMissing,              // {0}: the path
  HandoffIconNotExtractable,
  HandoffIconTooLarge,             // {0}: the limit in MiB
  HandoffIconUnread,               // {0}: the reason
  HandoffIconSourceMissing,        // {0}: the path
  HandoffIconDirNotMade,           // {0}: the file system's reason
  HandoffIconNotCopied,            // {0}: the file system's reason
  HandoffStatusNotSerialized,      // {0}: the encoder's message
  HandoffStatusTmpNotWritten,      // {0}: the system's reason
  HandoffStatusNotReplaced,        // {0}: the system's reason
  HandoffStatusNotRemoved,         // {0}: the system's reason
  HandoffInFlight,                 // {0}: the task on the board, {1}: its state, {2}: the task refused, {3}: the task on the board
  HandoffStepToolUnknown,          // {0}: the tool
  HandoffWindowNotRaised,          // {0}: the window
  HandoffTextNotTyped,             // {0}: why
  HandoffSubmitNotSent,            // {0}: why
  HandoffMouseActionUnsupported,   // {0}: the action given
  HandoffWindowNotActivated,       // {0}: the window
  HandoffStepNoTool,
  HandoffIntegerRequired,          // {0}: the field
  HandoffNoWindowForPid,           // {0}: the process, {1}: the agent
  HandoffWindowNotFound,           // {0}: the window hint
  HandoffNoWindowHint,             // {0}: the agent

  // ---- semantic desktop: observations, candidates, targets and their checks ----
  SemLocatorAppBlank,
  SemLocatorTooVague,
  SemNeedsObservation,             // the head of a text, the detail follows
  SemPostconditionUnmet,           // the head of a text, the detail follows
  SemDispatchedUnverifiedNote,
  SemNoCandidates,
  SemTooManyCandidates,
  SemCandidateIdInvalid,
  SemCandidateRevisionMismatch,
  SemTokenOtherOwner,
  SemTokenNotLatest,
  SemTokenExpired,
  SemCheckedMismatch,
  SemScrollMismatch,
  SemPolicyDenied,                 // the head of a text, the detail follows
  SemNoApprovalEntry,
  SemTargetWindowChanged,
  SemReceiptMismatch,
  SemCandidateNotInObservation,
  SemRegisterDialogTitle,
  SemEnhancedModeOff,
  SemNoProgressReason,
  SemNoServiceReason,
  SemServiceDownReason,
  SemConfigUnreadable,             // the head of a text, the detail follows
  SemDecisionFailed,               // the head of a text, the detail follows
  SemOutsideCandidates,
  SemNoSemanticAdapter,
  SemUnknownSemanticTool,          // the head of a text, the detail follows
  SemNothingToExecute,
  SemCandidateNotLatest,
  SemCheckedInvalid,
  SemValueNotText,
  SemValueTooLong,
  SemValueHasNul,
  SemTargetNotInObservation,
  SemTargetGoneOrAmbiguous,
  SemRegisteredReadWarning,        // the head of a text, the detail follows
  SemRegisterNeedsAbsolute,
  SemRegisterNotAnApplication,
  SemInvalidScope,
  SemLocatorWithHwnd,
  SemNoTargetAdapter,
  SemDesktopNotConnected,
  SemForegroundUnavailable,
  SemForegroundChanged,
  SemStaleForContinuation,
  SemStaleForPaging,
  SemInvalidTreeCursor,
  SemInvalidCandidateCursor,
  SemPageCursorInvalid,
  SemSnapshotStale,
  SemVerifyCancelled,
  SemCompletionPolicyInvalid,      // {0}: the reader's reason
  SemExpectationInvalid,           // {0}: the reader's reason
  SemArgumentEmpty,                // {0}: the argument

  // ---- desktop tools: input, pointer, looking and their arguments ----
  DeskWindowChangedDuringCapture,
  DeskTitleLookupUnsupported,
  DeskIntegerInvalid,              // {0}: the argument
  DeskCapturePathRefused,          // {0}: the path, {1}: why
  DeskCapturePathIsLink,           // {0}: the path
  DeskActionFailed,
  DeskActionOutcomeUnknown,
  DeskTextTypedThen,               // {0}: what failed after the text was typed
  DeskForegroundNotTarget,
  DeskForegroundSameApp,           // {0}: the window in front
  DeskForegroundOtherApp,          // {0}: the window in front
  DeskInputSentNote,
  DeskTargetNeeded,
  DeskButtonNotText,
  DeskButtonInvalid,
  DeskDirectionNotText,
  DeskDirectionInvalid,
  DeskScrollTooFar,                // {0}, {1}: the most notches of one scroll
  DeskModeInvalid,
  DeskKeysNotArray,
  DeskKeysNotText,
  DeskWindowNotRaised,             // {0}: the window
  DeskHotkeySent,                  // {0}, {1}: the window, {2}: the keys
  DeskKeysAfterTextUnknown,        // {0}: the failure
  DeskTextSent,                    // {0}, {1}: the window, {2}: the characters, {3}: the key sent after
  DeskJobFailed,                   // {0}: the search, {1}: what the job threw
  DeskJobTimedOut,                 // {0}: the search
  DeskWaitTimeoutInvalid,
  DeskWaitTimedOut,                // {0}: the bound in ms
  DeskWaitConditionUnknown,        // {0}: the condition as given
  DeskCaptureReplaced,
  DeskCapturePathUnread,           // {0}: the reason
  DeskOcrJobCrashed,               // {0}: what the job threw
  DeskYoloJobCrashed,              // {0}: what the job threw
  DeskPointNeeded,
  DeskArgumentNotText,             // {0}: the argument
  DeskArgumentNotCount,            // {0}: the argument
  DeskCaptureElementPaired,
  DeskCaptureElementWithPoint,
  DeskCaptureIdNotText,
  DeskHwndNotOfCapture,
  DeskWindowNotActivated,
  DeskWindowChangedDuringActivation,
  DeskPointOutsideWindow,          // {0}: x, {1}: y
  DeskDragMixed,
  DeskDragWindowNotActivated,
  DeskVisionTimedOut,
  DeskImageUndecodable,            // {0}: the decoder's reason
  DeskPngNotEncoded,               // {0}: the encoder's reason

  // ---- MCP: the servers' tools as the model is shown them, the workflow MCP step ----
  McpToolsOverviewTitle,
  McpToolsConfigUnread,            // {0}: the configuration's error
  McpToolsNoServers,
  McpToolsHowToCall,
  McpToolsServerUnlisted,          // {0}: why the server's tools could not be listed
  McpToolsToolLine,                // {0}: the tool's name as the model calls it, {1}: its description's first line
  McpToolsNoTools,
  McpStepNoMediaFolder,
  McpStepPictureSaved,             // {0}: the picture's type, {1}: the file it was saved to
  McpStepPictureUnsaved,           // {0}: the picture's type, {1}: why it was not saved
  McpStepNoTextPicturesUnsaved,    // {0}: the marks of the pictures not saved

  // ---- instructions the user appends during a run ----
  AppendTakenBySubTask,            // the header of those a sub-task took, as the leader's conversation keeps them

  // ---- the managed browser's launch ----
  BrowserProfileInUse,             // {0}: the profile folder, {1}: the process holding it

  kCount,
};

// A code and the parameters its text is filled with.
struct CodedError {
  TextCode code = TextCode::Detail;
  std::vector<std::string> params;

  // The words the user reads.
  std::string text() const;
  bool operator==(const CodedError&) const = default;
};

template <typename... P>
CodedError coded(TextCode code, P&&... params) {
  return CodedError{code, {std::string(std::forward<P>(params))...}};
}

// The catalogue's pattern of a code: its words with a {} where each parameter goes, in order.
std::string_view text_pattern(TextCode code);
// How many parameters the code's text takes.
std::size_t text_arity(TextCode code);
// The code's text with its parameters put in; a missing parameter is left empty, an extra one ignored.
std::string render(TextCode code, std::span<const std::string> params = {});
std::string render(TextCode code, std::initializer_list<std::string_view> params);
inline std::string render(const CodedError& error) { return render(error.code, error.params); }
// The error's words, for logs and test messages.
std::ostream& operator<<(std::ostream& out, const CodedError& error);

}  // namespace velkor
