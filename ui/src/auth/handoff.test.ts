import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { SESSION_HANDOFF_PREFIX, parseBareAccessToken, parseSessionHandoffToken, type SessionHandoff } from "./handoff";

function base64(value: unknown): string {
  const bytes = new TextEncoder().encode(typeof value === "string" ? value : JSON.stringify(value));
  return btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));
}

function base64Url(value: unknown, padded = false): string {
  const text = base64(value).replace(/\+/g, "-").replace(/\//g, "_");
  return padded ? text : text.replace(/=+$/, "");
}

describe("parseSessionHandoffToken", () => {
  // Tokens whose encodings hold the two letters Base64url swaps in: "-" for "+" and "_" for "/".
  const withBoth = { access_token: "a>>>b???", email: "e@x.example" };
  const withDash = { access_token: "ÿþ>?", refresh_token: "r-1" };

  it("decodes the two letters Base64url swaps in", () => {
    expect(base64Url(withBoth)).toMatch(/-.*_|_.*-/);
    expect(base64Url(withDash)).toContain("-");
    expect(parseSessionHandoffToken(`${SESSION_HANDOFF_PREFIX}${base64Url(withBoth)}`)).toEqual({
      accessToken: "a>>>b???",
      email: "e@x.example",
    });
    expect(parseSessionHandoffToken(`${SESSION_HANDOFF_PREFIX}${base64Url(withDash, true)}`)).toEqual({
      accessToken: "ÿþ>?",
      refreshToken: "r-1",
    });
  });

  it.each([
    ["the standard alphabet's +", `${SESSION_HANDOFF_PREFIX}${base64(withDash)}`],
    ["the standard alphabet's /", `${SESSION_HANDOFF_PREFIX}${base64(withBoth)}`],
    ["a length no Base64 has", `${SESSION_HANDOFF_PREFIX}${base64Url(withBoth)}x`],
    ["padding inside the text", `${SESSION_HANDOFF_PREFIX}eyJh=Y2Nl`],
    ["JSON that is not an object", `${SESSION_HANDOFF_PREFIX}${base64Url("null")}`],
    ["text that is not JSON", `${SESSION_HANDOFF_PREFIX}${base64Url("access_token")}`],
  ])("does not apply to %s", (_, text) => {
    expect(parseSessionHandoffToken(text)).toBeNull();
  });

  const textOrNot = fc.oneof(fc.string({ unit: "binary" }), fc.integer(), fc.constant(null), fc.constant(undefined));

  it("reads back any session it was handed, padded or not, with white space around", () => {
    fc.assert(
      fc.property(
        fc.string({ unit: "binary", minLength: 1 }).filter((s) => s.trim() !== ""),
        textOrNot,
        textOrNot,
        fc.boolean(),
        fc.constantFrom("", " ", "\n", "\t "),
        (access, refresh, email, padded, space) => {
          const payload = { access_token: access, refresh_token: refresh, email, other: [1, { x: "y" }] };
          const handoff = parseSessionHandoffToken(`${space}${SESSION_HANDOFF_PREFIX}${space}${base64Url(payload, padded)}${space}`);
          const expected: SessionHandoff = { accessToken: access.trim() };
          if (typeof refresh === "string" && refresh.trim() !== "") expected.refreshToken = refresh.trim();
          if (typeof email === "string" && email.trim() !== "") expected.email = email.trim();
          expect(handoff).toEqual(expected);
        },
      ),
      { numRuns: 500 },
    );
  });

  it("never throws, and only hands on a trimmed, non-empty access token", () => {
    const tail = fc.oneof(
      fc.string({ unit: "binary" }),
      fc.stringMatching(/^[A-Za-z0-9_=-]{0,40}$/),
      fc.jsonValue().map((value) => base64Url(value)),
      fc.dictionary(fc.constantFrom("access_token", "refresh_token", "email"), fc.jsonValue()).map((value) => base64Url(value)),
    );
    fc.assert(
      fc.property(tail, (text) => {
        const handoff = parseSessionHandoffToken(`${SESSION_HANDOFF_PREFIX}${text}`);
        if (handoff === null) return;
        expect(handoff.accessToken).not.toBe("");
        expect(handoff.accessToken).toBe(handoff.accessToken.trim());
        for (const value of [handoff.refreshToken, handoff.email]) {
          if (value !== undefined) expect(value).toBe(value.trim());
        }
      }),
      { numRuns: 1000 },
    );
  });

  it("needs the prefix in its exact letter case", () => {
    fc.assert(
      fc.property(fc.string(), (text) => {
        fc.pre(!text.trimStart().startsWith(SESSION_HANDOFF_PREFIX));
        expect(parseSessionHandoffToken(text)).toBeNull();
      }),
    );
  });
});

describe("parseBareAccessToken", () => {
  it("takes any run of 16 or more token letters as it is", () => {
    fc.assert(
      fc.property(fc.stringMatching(/^[A-Za-z0-9_-]{16,64}$/), (token) => {
        expect(parseBareAccessToken(` ${token}\n`)).toBe(token);
      }),
    );
  });

  it("never throws, and takes a token only from a parameter or the whole text", () => {
    const text = fc.oneof(fc.string({ unit: "binary" }), fc.stringMatching(/^[#?&]?(access_token=)?[A-Za-z0-9_.%-]{0,30}$/));
    fc.assert(
      fc.property(text, (text) => {
        const token = parseBareAccessToken(text);
        if (token === null) return;
        if (!text.includes("access_token=")) expect(token).toBe(text.trim());
        else expect(token).not.toBe("");
      }),
    );
  });
});
