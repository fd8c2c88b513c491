// The answer's Markdown, parsed to tokens and drawn as components. Nothing from the text ever
// becomes markup: raw HTML is shown as the text it is, and only http(s) and mailto links are
// followed, through the sidebar's own link route.
import { Lexer, type Token, type Tokens } from "marked";
import type { ComponentChildren } from "preact";
import { useContext, useMemo } from "preact/hooks";
import "./answer.css";
import { AnswerActionsContext } from "./context";
import { CopyButton } from "./CopyButton";
import { safeLinkTarget } from "./links";

export function parseMarkdown(text: string): Token[] {
  return new Lexer({ gfm: true, breaks: true }).lex(text);
}

function LinkView({ token }: { token: Tokens.Link }) {
  const { openLink } = useContext(AnswerActionsContext);
  const target = safeLinkTarget(token.href);
  const children = inline(token.tokens);
  if (target === null) return <span class="md-link-inert">{children}</span>;
  return (
    <a
      class="md-link"
      href={target}
      title={target}
      rel="noreferrer noopener"
      onClick={(e) => {
        e.preventDefault();
        openLink(target);
      }}
    >
      {children}
    </a>
  );
}

function inline(tokens: Token[] | undefined): ComponentChildren {
  if (!tokens) return null;
  return tokens.map((token, i) => <Inline key={i} token={token} />);
}

function Inline({ token }: { token: Token }): ComponentChildren {
  switch (token.type) {
    case "strong":
      return <strong>{inline((token as Tokens.Strong).tokens)}</strong>;
    case "em":
      return <em>{inline((token as Tokens.Em).tokens)}</em>;
    case "del":
      return <del>{inline((token as Tokens.Del).tokens)}</del>;
    case "codespan":
      return <code class="md-code-inline">{(token as Tokens.Codespan).text}</code>;
    case "br":
      return <br />;
    case "link":
      return <LinkView token={token as Tokens.Link} />;
    case "image":
      // No fetches on the answer's behalf: an image is its description.
      return <span class="md-image-alt">{(token as Tokens.Image).text}</span>;
    case "text": {
      const t = token as Tokens.Text;
      return t.tokens ? inline(t.tokens) : t.text;
    }
    default:
      // Escapes, raw HTML and anything unknown: the characters as written.
      return "text" in token && typeof token.text === "string" ? token.text : token.raw;
  }
}

function CodeBlock({ token }: { token: Tokens.Code }) {
  return (
    <div class="md-code-block">
      <div class="md-code-head">
        <span class="md-code-lang">{token.lang || "code"}</span>
        <CopyButton text={token.text} label="Copy code" />
      </div>
      <pre class="code-pre md-code">
        <code>{token.text}</code>
      </pre>
    </div>
  );
}

function Block({ token }: { token: Token }): ComponentChildren {
  switch (token.type) {
    case "space":
    case "def":
      return null;
    case "paragraph":
      return <p>{inline((token as Tokens.Paragraph).tokens)}</p>;
    case "heading": {
      const h = token as Tokens.Heading;
      // Headings inside a card stay small: the card is not a document.
      return <p class={`md-heading md-h${Math.min(h.depth, 3)}`}>{inline(h.tokens)}</p>;
    }
    case "code":
      return <CodeBlock token={token as Tokens.Code} />;
    case "blockquote":
      return <blockquote>{blocks((token as Tokens.Blockquote).tokens)}</blockquote>;
    case "hr":
      return <hr />;
    case "list": {
      const list = token as Tokens.List;
      const items = list.items.map((item, i) => <li key={i}>{blocks(item.tokens)}</li>);
      if (!list.ordered) return <ul>{items}</ul>;
      const start = typeof list.start === "number" && list.start !== 1 ? list.start : undefined;
      return <ol start={start}>{items}</ol>;
    }
    case "table": {
      const table = token as Tokens.Table;
      return (
        <div class="md-table-wrap">
          <table>
            <thead>
              <tr>
                {table.header.map((cell, i) => (
                  <th key={i}>{inline(cell.tokens)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {table.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i}>{inline(cell.tokens)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    }
    case "text": {
      const t = token as Tokens.Text;
      return t.tokens ? inline(t.tokens) : t.text;
    }
    case "html":
      return <p class="md-raw">{(token as Tokens.HTML).text}</p>;
    default:
      return <p>{token.raw}</p>;
  }
}

function blocks(tokens: Token[]): ComponentChildren {
  return tokens.map((token, i) => <Block key={i} token={token} />);
}

function plain(tokens: Token[] | undefined): string {
  if (!tokens) return "";
  return tokens
    .map((token) => {
      if ("tokens" in token && Array.isArray(token.tokens)) return plain(token.tokens as Token[]);
      if (token.type === "list") return (token as Tokens.List).items.map((item) => plain(item.tokens)).join("\n");
      if (token.type === "space" || token.type === "br") return "\n";
      return "text" in token && typeof token.text === "string" ? token.text : token.raw;
    })
    .join("");
}

/** What the Markdown says without its marks, for a screen reader's announcement. */
export function markdownPlainText(text: string): string {
  return plain(parseMarkdown(text)).replace(/\n{2,}/g, "\n").trim();
}

/** Markdown text as paragraphs, lists, emphasis and code. */
export function Markdown({ text }: { text: string }) {
  const tokens = useMemo(() => parseMarkdown(text), [text]);
  return <div class="md">{blocks(tokens)}</div>;
}
