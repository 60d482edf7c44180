// The ChatGPT view against a shell that answers as the sign-in commands do: a sign-in stores the account
// (a new one at the end of the list) and nothing else; only chatgpt_models writes the account's provider
// segment into the model configuration; a sign-out forgets the tokens and removes the segment.
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import ChatgptView from "../src/pages/models/ChatgptView";
import type { PageData } from "../src/pages/models/pageData";

interface Account {
  account_id: string;
  provider: string;
  label: string;
  logged_in: boolean;
}

function accountService(signedIn: string[]) {
  const accounts: Account[] = signedIn.map((id) => ({ account_id: id, provider: `custom-chatgpt-${id}`, label: `${id}@example.com`, logged_in: true }));
  // The provider segments the model configuration holds, by account.
  const segments = new Set<string>(signedIn);
  const newcomers = ["oaiapp_b"];
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    chatgpt_accounts: () => accounts.map((a) => ({ ...a })),
    chatgpt_cancel_login: () => null,
    chatgpt_login: (args) => {
      let account = accounts.find((a) => a.account_id === args.accountId);
      if (account) {
        accounts.splice(accounts.indexOf(account), 1);
      } else {
        const id = newcomers.shift()!;
        account = { account_id: id, provider: `custom-chatgpt-${id}`, label: `${id}@example.com`, logged_in: false };
      }
      account.logged_in = true;
      accounts.push(account);
      return { ...account };
    },
    chatgpt_models: (args) => {
      const account = accounts.find((a) => a.account_id === args.accountId);
      if (!account?.logged_in) throw new Error("Sign in with ChatGPT to continue");
      segments.add(account.account_id);
      return [{ slug: `${account.account_id}-fast` }, { slug: `${account.account_id}-deep` }];
    },
    chatgpt_logout: (args) => {
      const account = accounts.find((a) => a.account_id === args.accountId)!;
      account.logged_in = false;
      segments.delete(account.account_id);
      return true;
    },
  };
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    const handler = handlers[command];
    return handler ? handler(args ?? {}) : null;
  });
  window.__VELKOR__ = { invoke, listen: async () => () => undefined };
  return { segments, invoke };
}

const data: PageData = { providers: [], models: [], config: null, loading: false, reload: async () => undefined, refreshed: new Set() };

const shownModels = () => Array.from(document.querySelectorAll(".model-id")).map((e) => e.textContent);
const chosen = () => (screen.getByRole("combobox") as HTMLSelectElement).value;

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

describe("the ChatGPT view after a sign-in", () => {
  it.each([
    {
      name: "a new account beside one already signed in",
      signedIn: ["oaiapp_a"],
      steps: async () => {
        fireEvent.change(screen.getByRole("combobox"), { target: { value: "" } });
        fireEvent.click(screen.getByText("Continue with ChatGPT"));
      },
      account: "oaiapp_b",
    },
    {
      name: "the chosen account signed out and signed in again",
      signedIn: ["oaiapp_a"],
      steps: async () => {
        fireEvent.click(await screen.findByText("退出登录"));
        await waitFor(() => expect(shownModels()).toEqual([]));
        fireEvent.click(screen.getByText("Continue with ChatGPT"));
      },
      account: "oaiapp_a",
    },
  ])("$name: the view shows that account and its models are in the configuration", async ({ signedIn, steps, account }) => {
    const { segments } = accountService(signedIn);
    render(<ChatgptView data={data} />);
    await waitFor(() => expect(shownModels()).toEqual(["oaiapp_a-fast", "oaiapp_a-deep"]));
    await steps();
    await waitFor(() => expect(shownModels()).toEqual([`${account}-fast`, `${account}-deep`]));
    expect(chosen()).toBe(account);
    expect(segments.has(account)).toBe(true);
  });
});
