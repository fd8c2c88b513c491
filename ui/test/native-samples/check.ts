// The committed samples of the native commands' results, checked against the page's types by
// `tsc --noEmit`: a key the page declares that the sample lacks, a type that differs, or a key
// the sample has that the page does not declare fails the typecheck. The native test checks the
// same samples against the real results.
import type {
  AuthStorageItem,
  AuthStorageWrite,
  CheckpointInfo,
  DoctorStatus,
  LocalAudioPayload,
  McpRunExecutionResult,
  OAuthLoopbackHandle,
  RevertResult,
  SampleFoldersResult,
  SetupProgressEvent,
  SetupResult,
} from "../../src/native/types";
import authStorageGet from "./auth_storage_get.json";
import authStorageSet from "./auth_storage_set.json";
import checkFlDoctor from "./check_fl_doctor.json";
import manageSampleFolders from "./manage_sample_folders.json";
import mcpCreateCheckpoint from "./mcp_create_checkpoint.json";
import mcpExecuteRun from "./mcp_execute_run.json";
import mcpRevertCheckpoint from "./mcp_revert_checkpoint.json";
import readLocalAudioBase64 from "./read_local_audio_base64.json";
import runOneClickSetup from "./run_one_click_setup.json";
import setupProgress from "./setup-progress.json";
import startOauthLoopback from "./start_oauth_loopback.json";

// A JSON module types its strings as string: literal unions are compared as strings here and
// their values checked by the unit test.
type Widen<T> = T extends string
  ? string
  : T extends readonly (infer E)[]
    ? Widen<E>[]
    : T extends object
      ? { [K in keyof T]: Widen<T[K]> }
      : T;

/** The keys of S, at any depth, that T does not declare, as paths; never when there are none. */
type Undeclared<T, S, At extends string = "result"> = S extends readonly (infer SE)[]
  ? Undeclared<NonNullable<T> extends readonly (infer TE)[] ? TE : never, SE, `${At}[]`>
  : S extends object
    ? {
        [K in keyof S & string]: K extends keyof NonNullable<T>
          ? Undeclared<NonNullable<T>[K], S[K], `${At}.${K}`>
          : `${At}.${K}`;
      }[keyof S & string]
    : never;

/** The sample's own type when it fits T exactly; otherwise a type naming what T does not declare. */
type Exactly<T, S extends Widen<T>> = [Undeclared<T, S>] extends [never] ? S : { undeclared: Undeclared<T, S> };

function sample<T>() {
  return <S extends Widen<T>>(value: S & Exactly<T, S>): S => value;
}

/** Every sample by the name of the command (or event) that produced it. */
export const NATIVE_SAMPLES = {
  auth_storage_get: sample<AuthStorageItem>()(authStorageGet),
  auth_storage_set: sample<AuthStorageWrite>()(authStorageSet),
  check_fl_doctor: sample<DoctorStatus>()(checkFlDoctor),
  manage_sample_folders: sample<SampleFoldersResult>()(manageSampleFolders),
  mcp_create_checkpoint: sample<CheckpointInfo>()(mcpCreateCheckpoint),
  mcp_execute_run: sample<McpRunExecutionResult>()(mcpExecuteRun),
  mcp_revert_checkpoint: sample<RevertResult>()(mcpRevertCheckpoint),
  read_local_audio_base64: sample<LocalAudioPayload>()(readLocalAudioBase64),
  run_one_click_setup: sample<SetupResult>()(runOneClickSetup),
  "setup-progress": sample<SetupProgressEvent>()(setupProgress),
  start_oauth_loopback: sample<OAuthLoopbackHandle>()(startOauthLoopback),
};
