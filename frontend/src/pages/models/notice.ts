// The models page's one notice: every view reports through it.
import { createContext, useContext } from "react";

export interface Notice {
  text: string;
  level: "info" | "success" | "warning" | "error";
  at: number;
}

export const NoticeContext = createContext<(text: string, level?: Notice["level"]) => void>(() => undefined);

export function useNotice(): (text: string, level?: Notice["level"]) => void {
  return useContext(NoticeContext);
}
